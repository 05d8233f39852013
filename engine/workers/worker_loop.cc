// workerMain: the command loop of a worker thread with fault trapping. A trapped fault
// (floating-point trap or access violation) abandons the task, leaves the thread alive and
// yields CLUSTFIT_EXCEPTION.
#include "engine/workers/worker_loop.h"

#include <atomic>

#include "engine/core/fit_state.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

// Called by the host on the faulting worker thread; continues at the task's recovery point.
int32_t onFault(CfFault* fault, void* argument, int64_t code, int64_t word) {
  auto* slot = static_cast<core::WorkerSlot*>(argument);
  slot->faultFlag = 1;
  slot->faultCode = code;
  host::resumeAt(fault, slot->recoveryPoint, code, word);
  return 2;
}

// Runs the slot's task under its recovery point. Kept out of line so that nothing of the
// caller's frame lives across the sigsetjmp.
[[gnu::noinline]] int32_t runTaskGuarded(core::WorkerSlot* slot) {
  if (slot->recoveryPoint != nullptr && CLUSTFIT_SAVE_RECOVERY(slot->recoveryPoint) != 0) {
    host::restoreFloatingPoint();
    return CLUSTFIT_EXCEPTION;
  }
  TaskRoutine routine = taskRoutine(slot->taskCode);
  return routine != nullptr ? routine(slot) : 0;
}

}  // namespace

int64_t workerMain(void* argument) {
  auto* slot = static_cast<core::WorkerSlot*>(argument);
  CfContext* context = host::currentContext();
  if (slot->faultRegistration == nullptr) {
    slot->faultRegistration = host::setFaultHandler(context, &onFault, slot);
  }
  int32_t status = 0;
  for (;;) {
    host::waitForAll(context, 1, &slot->commandEvent);
    int64_t command = 0;
    if (host::pollEvent(slot->commandEvent, &command)) {
      host::resetEvent(slot->commandEvent);
      if (command != 0) break;
    }
    status = runTaskGuarded(slot);
    slot->lastStatus = status;
    // The engine reads the partial sums only after seeing doneEvent.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    host::postEvent(slot->doneEvent, static_cast<int64_t>(status));
  }
  host::postEvent(slot->doneEvent, static_cast<int64_t>(status));
  if (slot->faultRegistration != nullptr) {
    host::clearFaultHandler(context, slot->faultRegistration);
    slot->faultRegistration = nullptr;
  }
  slot->stopped = 1;
  return status;
}

}  // namespace clustfit::workers
