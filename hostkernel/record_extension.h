// The host's record-file extension "qvrec" (include/clustfit/ext_record.h). Rows of a stream
// stay in one contiguous malloc'd block while a process-wide memory budget allows; an append
// beyond the budget spills the stream to an unlinked scratch file, written and read back in
// whole blocks of rowsPerBlock rows through one block buffer that the stream keeps.
#pragma once

#include <stdint.h>

namespace clustfit::kernel {

// A new CfRecordExtension (its release frees it), or none when memory is short. Files made
// by the extension stay usable after the extension is released. Any thread may call it.
void* createRecordExtension();

// Bytes of rows that all record streams of the process may hold in memory together. The
// default is half of the physical memory (8 GiB when that cannot be determined); a negative
// value restores the default, 0 makes every stream spill at its first row. Streams already
// holding more keep their rows; the budget limits only later growth. Any thread, any time.
void setRecordMemoryBudget(int64_t bytes);
int64_t recordMemoryBudget();

// Bytes currently charged against the budget by all open streams: the capacity of every
// in-memory block plus the block buffer of every spilled stream. A spilled stream's block
// buffer is always granted, so this may exceed a budget smaller than one block.
int64_t recordMemoryInUse();

}  // namespace clustfit::kernel
