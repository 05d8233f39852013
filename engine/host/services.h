// Typed access to the kernel services the engine uses: host options, pools, journals, events,
// worker threads, fault handling, index trees and the extensions by name. The option names,
// extension names, flag words and sizes of the kernel's function table stay here; callers name what
// they want. No logic beyond the call: a failure comes back as the kernel gave it (none, or a
// nonzero status).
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

// True once the host has handed its kernel over (tests may run parts of the engine without one).
inline bool hostPresent() { return hostKernel() != nullptr; }

// --- Host options ---------------------------------------------------------------------------

// "host.cpucount": the processors the process may use, at least 1 (1 when the host has none).
int64_t processorCount();

// The session encoding the host names for formatted messages ("QVNLS.KRN_SESSION_CEI"); false
// when it names none.
bool sessionEncoding(int64_t* encoding);

// The host's code for UTF-8, the engine's own encoding when messages are not formatted.
inline constexpr int64_t kUtf8Encoding = 29;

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

// Frees a host object (pool, journal, event, thread, converter) and all it owns; safe with none.
inline void releaseObject(void* object) { hostKernel()->release(object); }

// --- Journal, locale and converters ---------------------------------------------------------

// A new journal under `parent` (optional) with the engine's capacity, or none.
CfJournal* createJournal(CfLocale* locale, CfJournal* parent, const char16_t* name);

// The locale messages are formatted in.
CfLocale* defaultLocale();

// Opens the converters between `encoding` and the host's wide text; failures go to `journal`.
int32_t openEncodingConverters(int64_t encoding,
                               CfJournal* journal,
                               CfConverter** toWide,
                               CfConverter** toNarrow);

// True when the host can format catalogue messages.
inline bool canFormatMessages() { return hostPresent() && hostKernel()->journalFormat != nullptr; }

// Formats message `code` with its arguments into `buffer` (or only measures without one); the
// length in characters comes back in *length. Gives the kernel's status.
inline int32_t formatMessage(CfJournal* journal,
                             int64_t code,
                             char16_t* buffer,
                             int64_t capacity,
                             int64_t* length,
                             const CfMessageArg* args,
                             int32_t argCount) {
  return hostKernel()->journalFormat(journal, code, buffer, capacity, length, args, argCount);
}

// Writes a text (a length of 0 means up to the terminator); a leading severity directive sets
// the entry's severity.
inline int32_t writeJournal(CfJournal* journal, const char16_t* text, int64_t length) {
  return hostKernel()->journalWrite(journal, /*level=*/0, text, length);
}

// Hands a progress text to the journal's watchers; it is not kept as an entry.
int32_t writeProgress(CfJournal* journal, const char16_t* text, int64_t length);

// Formats and writes message `code` at `severity`.
inline int32_t reportToJournal(CfJournal* journal,
                               int32_t severity,
                               int64_t code,
                               const CfMessageArg* args,
                               int32_t argCount) {
  return hostKernel()->journalReport(journal, severity, code, args, argCount);
}

// --- Events and threads ---------------------------------------------------------------------

// The flag word of threads that run engine code (worker threads, thread-group members): the
// kernel enables the fault traps on them.
inline constexpr uint32_t kEngineThreadFlags = 0x80000000u;

// A new event, or none.
CfEvent* createEvent();

// Clears a posted event.
inline void resetEvent(CfEvent* event) { hostKernel()->eventReset(event); }

// Posts `value` on `event`; gives the kernel's status (nonzero on failure).
inline int32_t postEvent(CfEvent* event, int64_t value) {
  return hostKernel()->eventPost(event, value);
}

// True once `event` was posted, with the posted value in *value.
inline bool pollEvent(CfEvent* event, int64_t* value) {
  return hostKernel()->eventPoll(event, value) != 0;
}

// Waits on the calling thread until every one of the `count` events has been posted; gives the
// kernel's status (0, or nonzero when the thread has no context).
int32_t waitForAll(int32_t count, CfEvent* const* events);

// The same for a thread whose context the caller already holds.
int32_t waitForAll(CfContext* context, int32_t count, CfEvent* const* events);

// The calling thread's context, or none for a thread the host does not know.
CfContext* currentContext();

// Installs `routine(argument)` as the fault handler of the context's thread (enabling the
// floating-point traps there), and removes it again.
CfFaultRegistration* setFaultHandler(CfContext* context, CfFaultRoutine routine, void* argument);
void clearFaultHandler(CfContext* context, CfFaultRegistration* registration);

// Restores the thread's floating-point environment after a trapped fault (traps enabled,
// flags cleared).
void restoreFloatingPoint();

// Starts `entry(argument)` on a thread of its own once startEvent is posted; exitEvent is
// posted when it ends. The thread runs with the fault traps of engine code. None on failure.
CfThread* createWorkerThread(CfThreadEntry entry,
                             void* argument,
                             CfEvent* startEvent,
                             CfEvent* exitEvent,
                             const char16_t* name);

// Continues a faulting worker thread at its recovery point (does not return).
inline void resumeAt(CfFault* fault, CfRecoveryPoint* point, int64_t code, int64_t word) {
  hostKernel()->resumeAt(fault, point, code, word);
}

// --- Index trees ----------------------------------------------------------------------------

// A new empty tree made by the tree extension, or none.
inline IndexTree* createTree(CfTreeExtension* extension,
                             const TreeCreateOptions* options,
                             const char16_t* name) {
  return extension->createTree(extension, options, name);
}

// Links `node` through the tree's routine table and gives it back, or gives the node already
// holding an equal key.
inline void* treeInsert(IndexTree* tree, void* node) {
  return tree->routines->insert(&tree->header, node);
}

// The first node in key order (none for an empty tree), and the in-order successor of `node`
// (none after the last).
inline void* treeFirst(IndexTree* tree) { return tree->first(tree); }
inline void* treeNext(IndexTree* tree, void* node) { return tree->next(tree, node); }

// Frees the tree object and its lock; the nodes stay the caller's. Safe with none.
inline void releaseTree(IndexTree* tree) {
  if (tree != nullptr) tree->release(tree);
}

// --- Extensions -----------------------------------------------------------------------------

// The host's extensions by what they serve; none when the host lacks one. Release when done.
CfTreeExtension* loadTreeExtension();                // "qveavl"
CfRecordExtension* loadRecordExtension();            // "qvrec"
CfTableExtension* loadTableExtension();              // "qvtab"
CfOptimizerExtension* loadOptimizerExtension();      // "qvznlo"
CfThreadGroupExtension* loadThreadGroupExtension();  // "qvepdl"

}  // namespace clustfit::host
