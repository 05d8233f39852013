// Pools keep their blocks on an intrusive doubly linked list in front of each block; the list
// head lives in the pool, so poolFree is O(1) and releasing the pool walks the list once.
#include "hostkernel/pool.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "hostkernel/huge_pages.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {

// Blocks start and end on cache-line boundaries: the engine gives each worker its own
// pool, and two workers' accumulators written row after row must not share a line. The
// memory comes from calloc, which leaves large blocks to fresh zero pages instead of
// clearing them, and large blocks ask for huge pages before those are touched; the link sits
// just before the aligned block.
inline constexpr uint64_t kCacheLine = 64;
struct BlockLink {
  BlockLink* previous;
  BlockLink* next;
  CfPool* owner;
  uint64_t bytes;
  void* memory;  // what calloc gave
};
static_assert(sizeof(BlockLink) <= kCacheLine);

namespace {

BlockLink* linkOf(void* block) { return static_cast<BlockLink*>(block) - 1; }

// A pool that gave back more than this asks the C library to return the free memory to the
// system: blocks of a few megabytes come from the heap once the library has raised its mapping
// threshold, and the heap keeps what is freed for later allocations, which a fit after a large
// intake does not make.
inline constexpr uint64_t kTrimmedBytes = uint64_t{64} << 20;

void destroyPool(ObjectHeader* header) {
  auto* pool = reinterpret_cast<CfPool*>(header);
  BlockLink* link = pool->blocks;
  uint64_t freed = 0;
  while (link != nullptr) {
    BlockLink* next = link->next;
    link->owner = nullptr;
    freed += link->bytes;
    std::free(link->memory);
    link = next;
  }
  if (freed > kTrimmedBytes) malloc_trim(0);
  pool->blocks = nullptr;
  pool->blockCount = 0;
  pool->header.magic = 0;
  delete pool;
}

}  // namespace

CfPool* createPool(const uint32_t options[3], CfJournal* /*parent*/, const char16_t* name) {
  try {
    auto* pool = new CfPool{};
    pool->header.kind = ObjectKind::kPool;
    pool->header.destroy = &destroyPool;
    pool->name = std::u16string(textView(name, 0));
    if (options != nullptr) {
      for (int i = 0; i < 3; ++i) {
        pool->options[i] = options[i];
      }
    }
    return pool;
  } catch (...) {
    return nullptr;
  }
}

void* poolAlloc(CfPool* pool, uint64_t bytes, uint32_t /*flags*/) {
  if (!isKernelObject(pool, ObjectKind::kPool)) {
    return nullptr;
  }
  if (bytes > UINT64_MAX / 2 - sizeof(BlockLink)) {
    return nullptr;
  }
  // The link, the alignment slack and the rest of the block's last line.
  const uint64_t total = sizeof(BlockLink) + 2 * kCacheLine + bytes;
  void* memory = std::calloc(1, total);
  if (memory == nullptr) {
    return nullptr;
  }
  const auto start = reinterpret_cast<uintptr_t>(memory) + sizeof(BlockLink);
  auto* block = reinterpret_cast<void*>((start + kCacheLine - 1) & ~(kCacheLine - 1));
  adviseHugePages(block, bytes);
  auto* link = static_cast<BlockLink*>(block) - 1;
  link->memory = memory;
  link->previous = nullptr;
  link->next = pool->blocks;
  link->owner = pool;
  link->bytes = bytes;
  if (pool->blocks != nullptr) {
    pool->blocks->previous = link;
  }
  pool->blocks = link;
  ++pool->blockCount;
  return link + 1;
}

void poolFree(CfPool* pool, void* block) {
  if (block == nullptr || !isKernelObject(pool, ObjectKind::kPool)) {
    return;
  }
  BlockLink* link = linkOf(block);
  if (link->owner != pool) {
    return;
  }
  if (link->previous != nullptr) {
    link->previous->next = link->next;
  } else {
    pool->blocks = link->next;
  }
  if (link->next != nullptr) {
    link->next->previous = link->previous;
  }
  link->owner = nullptr;
  --pool->blockCount;
  std::free(link->memory);
}

int64_t poolBlockCount(const CfPool* pool) {
  return isKernelObject(pool, ObjectKind::kPool) ? pool->blockCount : 0;
}

}  // namespace clustfit::kernel
