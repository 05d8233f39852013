// The host kernel's service table: the only way the plug-ins reach the host. The host hands
// a KernelObject to each plug-in through its qvextent/qvextver export; the plug-in keeps the
// pointer for the life of the process. Plain C: nothing but records and function pointers
// crosses the boundary. Texts are UTF-16 with lengths in characters unless stated narrow.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include "include/clustfit/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque host objects. Every one is released with KernelObject::release, which frees it and
// everything it owns (a pool frees all its blocks).
typedef struct CfPool CfPool;
typedef struct CfJournal CfJournal;
typedef struct CfEvent CfEvent;
typedef struct CfThread CfThread;
typedef struct CfContext CfContext;
typedef struct CfLocale CfLocale;
typedef struct CfConverter CfConverter;
typedef struct CfFault CfFault;
typedef struct CfFaultRegistration CfFaultRegistration;

// One message argument, in the order of the catalogue's argument signature:
// 'i' a 32-bit integer (carried as 64 bits), 'd' a double, 't' a counted narrow text
// (the "fh*" code, consumed by a "%.*hs" placeholder).
typedef struct CfMessageArg {
  int32_t kind;  // 'i', 'd' or 't'
  int32_t textLength;
  int64_t integer;
  double real;
  const char* text;
} CfMessageArg;

// Saved execution context of a worker task; the engine saves it with CLUSTFIT_SAVE_RECOVERY
// and the host's resumeAt continues there with the fault code as the saved value's result.
typedef sigjmp_buf CfRecoveryPoint;
#define CLUSTFIT_SAVE_RECOVERY(point) sigsetjmp(*(point), 1)

// Called by the host on the faulting thread (floating-point exception or access violation).
// `word` is a further host word passed on to resumeAt.
typedef int32_t (*CfFaultRoutine)(CfFault* fault, void* argument, int64_t code, int64_t word);

// Thread entry: runs once the thread's start event is posted; the result is the exit status.
typedef int64_t (*CfThreadEntry)(void* argument);

// Severities understood by the journal.
#define CLUSTFIT_SEVERITY_NOTE 2
#define CLUSTFIT_SEVERITY_ACCEPTED 3
#define CLUSTFIT_SEVERITY_ERROR 4

// Pool options: the first of three words is 0, 1 or 0x80000000.
#define CLUSTFIT_POOL_ZERO_FILL 0x80000000u

typedef struct KernelObject {
  uint32_t interfaceMajor;  // 7
  uint32_t interfaceMinor;  // 1

  // Frees any host object and all it owns. Safe with none.
  void (*release)(void* object);

  // --- Memory ---------------------------------------------------------------------------
  // A pool serves one thread at a time. `parent` is a journal that receives failure reports
  // (may be none); `name` is null-terminated UTF-16 or none. Gives none on failure.
  CfPool* (*createPool)(const uint32_t options[3], CfJournal* parent, const char16_t* name);
  // A zero-filled block of `bytes` (flags 0x80000000), or none.
  void* (*poolAlloc)(CfPool* pool, uint64_t bytes, uint32_t flags);
  void (*poolFree)(CfPool* pool, void* block);

  // --- Journal ----------------------------------------------------------------------------
  CfJournal* (*createJournal)(
      int64_t capacity, int32_t flags, CfLocale* locale, CfJournal* parent, const char16_t* name);
  // Formats message `code` with its arguments. Without a buffer it only measures. Gives 0
  // and the length in characters (without terminator) in *outLength; the text is truncated
  // to capacity - 1 characters and terminated.
  int32_t (*journalFormat)(CfJournal* journal,
                           int64_t code,
                           char16_t* buffer,
                           int64_t capacity,
                           int64_t* outLength,
                           const CfMessageArg* args,
                           int32_t argCount);
  // Writes a text; a leading severity directive ("%1z" error, "%2z" accepted, "%3z" note)
  // sets the entry's severity. A length of 0 means up to the terminator.
  int32_t (*journalWrite)(CfJournal* journal, int32_t level, const char16_t* text, int64_t length);
  // Formats and writes message `code` at `severity`.
  int32_t (*journalReport)(CfJournal* journal,
                           int32_t severity,
                           int64_t code,
                           const CfMessageArg* args,
                           int32_t argCount);

  // --- Events, threads, contexts ----------------------------------------------------------
  CfEvent* (*createEvent)(const uint32_t options[3]);
  int32_t (*eventPost)(CfEvent* event, int64_t value);
  // Nonzero once the event was posted; delivers the posted value.
  int32_t (*eventPoll)(CfEvent* event, int64_t* outValue);
  void (*eventReset)(CfEvent* event);
  // The thread runs entry(argument) once startEvent is posted; exitEvent is posted with the
  // entry's result when it ends.
  CfThread* (*createThread)(CfThreadEntry entry,
                            void* argument,
                            CfEvent* startEvent,
                            CfEvent* exitEvent,
                            uint32_t flags,
                            const char16_t* name);
  // The calling thread's context, or none for a thread the host does not know.
  CfContext* (*currentContext)(void);
  // Waits for all (waitAll 1) or any of the events; timeout in ms, -1 for none. Gives 0,
  // 1 on time-out, or CLUSTFIT_HOST_INVALID without a context.
  int32_t (*waitForEvents)(CfContext* context,
                           int32_t count,
                           CfEvent* const* events,
                           int32_t* outIndex,
                           int32_t waitAll,
                           int32_t timeoutMs);

  // --- Fault trapping ---------------------------------------------------------------------
  // Installs `routine` for the context's thread and enables the invalid-operation,
  // division-by-zero and overflow traps there.
  CfFaultRegistration* (*setFaultHandler)(CfContext* context,
                                          CfFaultRoutine routine,
                                          void* argument,
                                          uint32_t flags);
  void (*clearFaultHandler)(CfContext* context, CfFaultRegistration* registration);
  // Continues the faulting thread at `point` (does not return). Clears the raised
  // floating-point flags and re-enables the three traps first.
  void (*resumeAt)(CfFault* fault, CfRecoveryPoint* point, int64_t code, int64_t word);
  // Host control operations. 33: restore the thread's floating-point environment after a
  // trapped fault (traps enabled, flags cleared).
  int32_t (*hostControl)(int32_t operation, int32_t* out, uint32_t flags);

  // --- Host options, locale, converters, extensions ---------------------------------------
  // type 3 = 64-bit integer or reference; gives 0 when the option exists.
  int32_t (*getHostOption)(
      const char16_t* name, int64_t length, int32_t type, void* outValue, int64_t outSize);
  CfLocale* (*getLocale)(const char16_t* name, int64_t length);
  // Opens the two converters (to and from UTF-16) of an encoding; 29 and 20 name UTF-8.
  int32_t (*openEncodingConverters)(int64_t encoding,
                                    CfJournal* journal,
                                    CfConverter** outToWide,
                                    CfConverter** outToNarrow);
  // Converts narrow text to UTF-16 (toWide) or back; gives the length written.
  int64_t (*convertText)(CfConverter* converter,
                         const void* input,
                         int64_t inputLength,
                         void* output,
                         int64_t outputCapacity);
  // A host extension by name ("qveavl", "qvrec", "qvtab", "qvznlo", "qvepdl"), or none.
  // The result is the extension's own record (see the ext_*.h headers); release it when done.
  void* (*loadExtension)(const char16_t* name, int64_t length, uint32_t flags);
} KernelObject;

#ifdef __cplusplus
}  // extern "C"
#endif
