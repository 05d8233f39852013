// madvise on the 2 MB-aligned interior of a buffer; the ragged ends keep small pages.
#include "hostkernel/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace clustfit::kernel {

void adviseHugePages(void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (start == nullptr || bytes < kHugePageBytes) return;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  const uintptr_t last = (begin + bytes) & ~(uintptr_t{kHugePageBytes} - 1);
  if (last <= first) return;
  // A failure (no THP support, a range the kernel will not advise) leaves small pages.
  static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
  static_cast<void>(start);
  static_cast<void>(bytes);
#endif
}

void discardPages(void* start, size_t bytes) {
  if (start == nullptr || bytes < kHugePageBytes) return;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  const uintptr_t last = (begin + bytes) & ~(uintptr_t{kHugePageBytes} - 1);
  if (last <= first) return;
  // Only the pages are dropped, not the mapping's advice, so huge pages and mremap still work.
  static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED));
}

namespace {

size_t wholePages(size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  return (bytes + page - 1) / page * page;
}

// The whole mapping is advised, not its aligned interior: advice on part of a mapping splits it,
// and mremap cannot move a range that spans several mappings.
void adviseMapping(void* buffer, size_t mapped) {
#ifdef MADV_HUGEPAGE
  if (mapped >= kHugePageBytes) static_cast<void>(madvise(buffer, mapped, MADV_HUGEPAGE));
#else
  static_cast<void>(buffer);
  static_cast<void>(mapped);
#endif
}

}  // namespace

void* mapBuffer(size_t bytes) {
  const size_t mapped = wholePages(bytes > 0 ? bytes : 1);
  void* buffer = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return nullptr;
  adviseMapping(buffer, mapped);
  return buffer;
}

void* resizeMappedBuffer(void* buffer, size_t oldBytes, size_t newBytes) {
  if (buffer == nullptr) return mapBuffer(newBytes);
  const size_t oldMapped = wholePages(oldBytes > 0 ? oldBytes : 1);
  const size_t newMapped = wholePages(newBytes > 0 ? newBytes : 1);
  if (newMapped == oldMapped) return buffer;
  void* moved = mremap(buffer, oldMapped, newMapped, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return nullptr;
  adviseMapping(moved, newMapped);
  return moved;
}

void unmapBuffer(void* buffer, size_t bytes) {
  if (buffer != nullptr) munmap(buffer, wholePages(bytes > 0 ? bytes : 1));
}

}  // namespace clustfit::kernel
