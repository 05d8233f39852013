// Transparent huge pages for large buffers. On virtual machines a first-touch page fault costs
// microseconds; one 2 MB page takes the fault that 512 small pages would each take. The kernel
// gives huge pages only where asked (madvise mode), so every large buffer asks before its first
// touch.
#pragma once

#include <cstddef>

namespace clustfit::kernel {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks for huge pages behind the whole 2 MB pages inside [start, start + bytes): those still
// untouched are faulted in 2 MB at a time. Advice only: contents do not change, and a kernel
// without transparent huge pages ignores it. Buffers smaller than one huge page are left alone.
// Any thread may call it.
void adviseHugePages(void* start, size_t bytes);

// Anonymous memory of `bytes` bytes (rounded up to whole pages), zero-filled and advised for huge
// pages; none when the system refuses. Unlike realloc, growing it with resizeMappedBuffer keeps
// the advice, so pages written after the growth still come 2 MB at a time.
void* mapBuffer(size_t bytes);

// Moves or extends a buffer of mapBuffer from `oldBytes` to `newBytes` (the sizes it was made
// or last resized with); the contents up to the smaller size are kept without copying. None
// when the system refuses; the old buffer is then unchanged.
void* resizeMappedBuffer(void* buffer, size_t oldBytes, size_t newBytes);

// Gives the memory of the whole 2 MB pages inside [start, start + bytes) back to the system,
// whose contents the caller will not read again: touched again, they come back zero-filled. The
// ragged ends stay, so a neighbour's bytes are never lost. Unlike unmapping, the range stays
// valid memory, so it may lie inside a heap allocation or a record block. Any thread may call it.
void discardPages(void* start, size_t bytes);

// Gives a buffer of mapBuffer back; `bytes` is its current size. Ignores none.
void unmapBuffer(void* buffer, size_t bytes);

}  // namespace clustfit::kernel
