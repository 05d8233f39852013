// Memory pools: arenas of zero-filled blocks. Every block sits behind a small hidden link so
// that one block can be given back at once and releasing the pool frees all that remain.
// A pool serves one thread at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "hostkernel/object_internal.h"
#include "include/clustfit/kernel.h"

namespace clustfit::kernel {
struct BlockLink;
}  // namespace clustfit::kernel

struct CfPool {
  clustfit::kernel::ObjectHeader header;
  std::u16string name;
  uint32_t options[3] = {0, 0, 0};
  clustfit::kernel::BlockLink* blocks = nullptr;  // most recent block first
  int64_t blockCount = 0;
};

namespace clustfit::kernel {

// A new empty pool. `options` (three words, or none) are kept but do not change the pool's
// behaviour: every block is zero-filled. `parent` is not written to: the caller of a failing
// poolAlloc reports the failure itself. `name` is null-terminated UTF-16 or none. Gives none
// when memory is short.
CfPool* createPool(const uint32_t options[3], CfJournal* parent, const char16_t* name);

// A zero-filled block of `bytes` bytes aligned to 16, owned by the pool; none when memory is
// short or the pool is none. A request of 0 bytes still gives a distinct block. `flags` is
// accepted for the callers' 0x80000000 (zero fill), which every block gets anyway.
void* poolAlloc(CfPool* pool, uint64_t bytes, uint32_t flags);

// Gives one block back. Ignores none and blocks that the pool does not own.
void poolFree(CfPool* pool, void* block);

// Number of blocks the pool holds now (for tests and diagnostics).
int64_t poolBlockCount(const CfPool* pool);

}  // namespace clustfit::kernel
