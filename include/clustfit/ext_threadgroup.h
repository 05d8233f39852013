// Host extension "qvepdl": a thread group that runs submitted tasks on its own threads and
// posts an event when all submitted tasks have finished. Used for the banded parallel sweep.
#pragma once

#include <stdint.h>

#include "include/clustfit/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// The group's routine: called on a group thread with the group's argument and a submitted
// task argument.
typedef void (*CfGroupRoutine)(void* groupArgument, void* taskArgument);

typedef struct CfThreadGroupParams {
  int32_t threadCount;     // threads to start
  int32_t maxThreadCount;  // upper limit (equal to threadCount in every engine use)
  int32_t mode;            // 1
  CfGroupRoutine routine;  // routine run for every submitted task
  void* groupArgument;     // first argument of every call
  void* reserved;
  uint32_t flags;  // 0x80000000
} CfThreadGroupParams;

typedef struct CfThreadGroup CfThreadGroup;
struct CfThreadGroup {
  // Queues one task; gives 0 when accepted.
  int32_t (*submit)(CfThreadGroup* group, void* taskArgument, int64_t a, int64_t b, int64_t c);
  // Posts `event` once every task submitted so far has finished (at once when none is
  // pending); gives 0 on success.
  int32_t (*notifyWhenDone)(CfThreadGroup* group, CfEvent* event);
  // Forgets the completion request so the group can take a new round of tasks.
  int32_t (*reset)(CfThreadGroup* group);
  // Finishes pending tasks and stops the threads.
  int32_t (*stop)(CfThreadGroup* group, int64_t a, int64_t b, int64_t c);
  // Stops the group if needed and frees it.
  void (*release)(CfThreadGroup* group);
};

typedef struct CfThreadGroupExtension CfThreadGroupExtension;
struct CfThreadGroupExtension {
  void (*release)(CfThreadGroupExtension* extension);
  CfThreadGroup* (*createThreadGroup)(CfThreadGroupExtension* extension,
                                      const CfThreadGroupParams* params);
};

#ifdef __cplusplus
}  // extern "C"
#endif
