// Typed access to the kernel services the engine uses: host options, pools, events, worker
// threads and the extensions by name. The option names, extension names, flag words and sizes
// of the kernel's function table stay here; callers name what they want. No logic beyond the
// call: a failure comes back as the kernel gave it (none, or a nonzero status).
#pragma once

#include <cstdint>

#include "engine/host/kernel_access.h"
#include "include/clustfit/ext_optimizer.h"
#include "include/clustfit/ext_record.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/ext_tree.h"
#include "include/clustfit/kernel.h"

struct CfThreadGroupExtension;

namespace clustfit::host {

// --- Host options ---------------------------------------------------------------------------

// "host.cpucount": the processors the process may use, at least 1 (1 when the host has none).
int64_t processorCount();

// The session encoding the host names for formatted messages ("QVNLS.KRN_SESSION_CEI"); false
// when it names none.
bool sessionEncoding(int64_t* encoding);

// --- Pools ----------------------------------------------------------------------------------

// The option word a pool is created with: the instance pool and the intake record pool ask for
// option 1, the workers' pools for zero-filled blocks, every other pool for none.
enum class PoolKind : uint32_t {
  kDefault = 0,
  kInstance = 1,
  kZeroFilled = CLUSTFIT_POOL_ZERO_FILL,
};

// A new pool (journal and name optional), or none.
CfPool* createPool(PoolKind kind, CfJournal* journal, const char16_t* name);

// A zero-filled block of `bytes` from `pool`, or none.
inline void* allocateZeroed(CfPool* pool, uint64_t bytes) {
  return hostKernel()->poolAlloc(pool, bytes, CLUSTFIT_POOL_ZERO_FILL);
}

// A zero-filled array of `count` T from `pool`, or none.
template <typename T>
T* allocateArray(CfPool* pool, int64_t count) {
  return static_cast<T*>(allocateZeroed(pool, static_cast<uint64_t>(count) * sizeof(T)));
}

// Gives a block back to its pool.
inline void freeBlock(CfPool* pool, void* block) { hostKernel()->poolFree(pool, block); }

// --- Events and threads ---------------------------------------------------------------------

// The flag word of threads that run engine code (worker threads, thread-group members): the
// kernel enables the fault traps on them.
inline constexpr uint32_t kEngineThreadFlags = 0x80000000u;

// A new event, or none.
CfEvent* createEvent();

// Waits on the calling thread until every one of the `count` events has been posted; gives the
// kernel's status (0, or nonzero when the thread has no context).
int32_t waitForAll(int32_t count, CfEvent* const* events);

// Starts `entry(argument)` on a thread of its own once startEvent is posted; exitEvent is
// posted when it ends. The thread runs with the fault traps of engine code. None on failure.
CfThread* createWorkerThread(CfThreadEntry entry,
                             void* argument,
                             CfEvent* startEvent,
                             CfEvent* exitEvent,
                             const char16_t* name);

// --- Extensions -----------------------------------------------------------------------------

// The host's extensions by what they serve; none when the host lacks one. Release when done.
CfTreeExtension* loadTreeExtension();                // "qveavl"
CfRecordExtension* loadRecordExtension();            // "qvrec"
CfTableExtension* loadTableExtension();              // "qvtab"
CfOptimizerExtension* loadOptimizerExtension();      // "qvznlo"
CfThreadGroupExtension* loadThreadGroupExtension();  // "qvepdl"

}  // namespace clustfit::host
