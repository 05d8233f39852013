// Instance creation, reset and destruction. Every allocation comes zero-filled from the
// instance pool, so releasing that pool frees the instance, its FitState and the options
// copy at once; worker threads are stopped before anything they use is released.
#include "engine/frame/instance.h"

#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/frame/entry_points.h"
#include "engine/frame/instance_extensions.h"
#include "engine/frame/options_validation.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/workers/worker_loop.h"

namespace clustfit::frame {
namespace {

// Later code relies on the zero fill: a slot that startWorkers never reached has null pointers and
// clear flags, which is how stopWorkers recognises it.
void* allocate(CfPool* pool, uint64_t bytes) { return host::allocateZeroed(pool, bytes); }

// A pool copy of `count` doubles, or none for a count of 0 or less. Sets *failed when the
// copy cannot be made.
const double* copyArray(CfPool* pool, const double* values, int32_t count, bool* failed) {
  // A null array with a positive count also gives null without setting *failed, so an absent array
  // is not treated as an allocation failure.
  if (count <= 0 || values == nullptr) return nullptr;
  auto* copy = static_cast<double*>(allocate(pool, sizeof(double) * static_cast<uint64_t>(count)));
  if (copy == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, values, sizeof(double) * static_cast<size_t>(count));
  return copy;
}

// The options copy; with a subject effect the arrays the fit keeps are copied too.
FitOptions* copyOptions(CfPool* pool, const FitOptions* source) {
  auto* copy = static_cast<FitOptions*>(allocate(pool, sizeof(FitOptions)));
  if (copy == nullptr) return nullptr;
  *copy = *source;
  // The structure assignment copies pointers, not what they point to. Without a subject effect the
  // array members therefore still refer to the caller's memory, as does any array not replaced
  // below.
  if (!source->repeated) return copy;
  bool failed = false;
  if (source->corrType == CLUSTFIT_CORR_FIXED) {
    copy->userCorrValues = copyArray(pool, source->userCorrValues, source->userCorrCount, &failed);
  }
  if (source->logorType == 4) {
    copy->userPairValues = copyArray(pool, source->userPairValues, source->userPairCount, &failed);
  }
  if (source->initialCount > 0) {
    copy->initialValues = copyArray(pool, source->initialValues, source->initialCount, &failed);
  }
  // Copies already made are not freed here; they belong to the pool, which createInstance releases
  // when it gets null.
  return failed ? nullptr : copy;
}

// Converters: with formatted messages the session encoding when the host names one.
void openConverters(core::FitState* state, CfJournal* callerJournal) {
  int64_t encoding = 0;
  // When the host names no encoding both converters stay null, as the zero-filled state left them.
  if (state->formattedMessages) {
    if (!host::sessionEncoding(&encoding)) return;
  } else {
    encoding = host::kUtf8Encoding;
  }
  host::openEncodingConverters(encoding, callerJournal, &state->toWide, &state->toNarrow);
}

// Creates the slots and starts one worker thread per slot. Gives false on the first failure;
// the slots made so far stay for destroyInstance.
bool startWorkers(core::FitState* state) {
  const int64_t cpuCount = host::processorCount();
  FitOptions* fitOptions = state->options;
  fitOptions->threadRequest = fitOptions->threads;
  // The request is held between 1 and the processor count: with 4 processors a request of 8 gives
  // 4 threads, and 0 or -3 gives 1. threadRequest keeps the number as asked.
  const int64_t threads =
      fitOptions->threadRequest < 1 ? 1 : std::min<int64_t>(fitOptions->threadRequest, cpuCount);
  state->firstView.cpuCount = static_cast<int32_t>(cpuCount);
  state->firstView.threadCount = static_cast<int32_t>(threads);
  state->dataSummary = &state->firstView;

  state->workerSlots = static_cast<core::WorkerSlot*>(
      allocate(state->instancePool, sizeof(core::WorkerSlot) * static_cast<uint64_t>(threads)));
  state->doneEvents = static_cast<CfEvent**>(
      allocate(state->instancePool, sizeof(CfEvent*) * static_cast<uint64_t>(threads)));
  if (state->workerSlots == nullptr || state->doneEvents == nullptr) {
    // stopWorkers, releaseSlots and resetInstance loop up to threadCount, so it must be zero when
    // there is no complete pair of arrays to walk.
    state->firstView.threadCount = 0;
    return false;
  }
  for (int32_t i = 0; i < threads; ++i) {
    core::WorkerSlot& slot = state->workerSlots[i];
    slot.index = i;
    slot.fitState = state;
    slot.active = 1;
    slot.rowView = &slot.rowViews[0];
    slot.doneEvent = host::createEvent();
    slot.commandEvent = host::createEvent();
    slot.exitEvent = host::createEvent();
    slot.startEvent = host::createEvent();
    // Events already made stay in the slot, where releaseSlots finds them. The check comes before
    // the thread is created because the thread is given the start and exit events.
    if (!slot.doneEvent || !slot.commandEvent || !slot.exitEvent || !slot.startEvent) return false;
    if (slot.threadJournal == nullptr) {
      slot.threadJournal = host::createJournal(state->locale, nullptr, u"threadJnl");
      if (slot.threadJournal == nullptr) return false;
    }
    state->doneEvents[i] = slot.doneEvent;
    slot.workerThread = host::createWorkerThread(
        &workers::workerMain, &slot, slot.startEvent, slot.exitEvent, u"clustfitThread");
    if (slot.workerThread == nullptr) return false;
    if (host::postEvent(slot.startEvent, 0) != 0) return false;
    // Set after the start event has been posted, so a slot with a thread but started still 0 marks
    // a failed post; stopWorkers handles that case separately.
    slot.started = 1;
    slot.stopped = 0;
  }
  return true;
}

// Makes every started worker leave its loop and waits for it to end.
void stopWorkers(core::FitState* state) {
  const int32_t count = state->firstView.threadCount;
  for (int32_t i = 0; i < count && state->workerSlots != nullptr; ++i) {
    core::WorkerSlot& slot = state->workerSlots[i];
    if (slot.workerThread == nullptr || slot.stopped) continue;
    // This thread exists but its start post failed in startWorkers. The start event is posted
    // again and polled until the poll succeeds, before the command to leave is sent.
    if (!slot.started) {
      host::postEvent(slot.startEvent, 0);
      int64_t value = 0;
      while (!host::pollEvent(slot.startEvent, &value)) {
      }
    }
    // Command -1 tells the worker to leave its loop. Waiting on its exit event keeps the caller
    // from releasing anything while that thread may still use it.
    host::postEvent(slot.commandEvent, -1);
    host::waitForAll(1, &slot.exitEvent);
  }
  // A second pass, begun once the waits above are over. It resets the events but leaves their
  // release to releaseSlots, and sets stopped so that a repeated call does not wait again.
  for (int32_t i = 0; i < count && state->workerSlots != nullptr; ++i) {
    core::WorkerSlot& slot = state->workerSlots[i];
    for (CfEvent* event : {slot.doneEvent, slot.commandEvent, slot.startEvent, slot.exitEvent}) {
      if (event != nullptr) host::resetEvent(event);
    }
    host::releaseObject(slot.workerThread);
    slot.workerThread = nullptr;
    slot.stopped = 1;
    slot.started = 0;
  }
}

// Releases what every slot owns; the slot array itself goes with the instance pool.
void releaseSlots(core::FitState* state) {
  // Needs stopWorkers to have run, since the events and journal freed here are used by the
  // threads. The pointers in state->doneEvents refer to the same events and are not to be used
  // after this.
  for (int32_t i = 0; i < state->firstView.threadCount && state->workerSlots != nullptr; ++i) {
    core::WorkerSlot& slot = state->workerSlots[i];
    releaseWorkerData(state, &slot);
    for (CfEvent** event :
         {&slot.doneEvent, &slot.commandEvent, &slot.exitEvent, &slot.startEvent}) {
      host::releaseObject(*event);
      *event = nullptr;
    }
    host::releaseObject(slot.threadJournal);
    slot.threadJournal = nullptr;
  }
}

}  // namespace

// Two kinds of failure: without a host, memory, journal or options copy the result is null and
// what was built is released. Once the callbacks record exists, a failed step is reported but the
// instance is still returned, and the host must destroy it.
EngineInstance* createInstance(const FitOptions* options, CfJournal* callerJournal) {
  if (options == nullptr || !host::hostPresent()) return nullptr;
  CfPool* pool = host::createPool(host::PoolKind::kInstance, nullptr, u"clustfit instance pool");
  if (pool == nullptr) return nullptr;

  auto* instance = static_cast<EngineInstance*>(allocate(pool, sizeof(EngineInstance)));
  auto* table = static_cast<EntryPointTable*>(allocate(pool, sizeof(EntryPointTable)));
  auto* state = static_cast<core::FitState*>(allocate(pool, sizeof(core::FitState)));
  // One release covers whichever of the three allocations succeeded, since they share the pool.
  if (instance == nullptr || table == nullptr || state == nullptr) {
    host::releaseObject(pool);
    return nullptr;
  }
  fillEntryPoints(table);
  instance->entryPoints = table;
  instance->fitState = state;
  state->instance = instance;
  state->instancePool = pool;

  state->formattedMessages = host::currentContext() != nullptr ? 1 : 0;
  state->locale = host::defaultLocale();
  // Reads formattedMessages, so that flag must be set first.
  openConverters(state, callerJournal);
  state->journal = host::createJournal(state->locale, callerJournal, u"clustfitJournal");
  instance->journal = state->journal;
  // A missing journal skips the options copy, and missing options skip the callbacks record, so
  // the single null test on hostCallbacks below catches a failure of any of the three.
  state->options = state->journal != nullptr ? copyOptions(pool, options) : nullptr;
  instance->hostCallbacks = state->options != nullptr
                                ? static_cast<HostCallbacks*>(allocate(pool, sizeof(HostCallbacks)))
                                : nullptr;
  if (instance->hostCallbacks == nullptr) {
    // Reported while the state, its journal and its converters still exist; the pool goes last
    // because the state holding those pointers lies in it.
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTFIT_HOST_NO_MEMORY);
    host::releaseObject(state->journal);
    host::releaseObject(state->toWide);
    host::releaseObject(state->toNarrow);
    host::releaseObject(pool);
    return nullptr;
  }
  instance->optionWord = state->options->republished;

  bool ready = loadInstanceExtensions(state);
  validateOptions(state);
  lookUpModels(state);
  // The call stands to the left of && so that it runs even when an earlier step failed; with the
  // operands swapped, a false ready would skip it. The same holds for startWorkers.
  ready = loadRecordExtension(state) && ready;
  ready = startWorkers(state) && ready;
  if (!ready) core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOCOMP);
  return instance;
}

// The order matters: threads end before their slots are released, and the instance pool goes last
// because state, read on every line here, lies in it. A null state counts as already done and
// gives 0.
int32_t destroyInstance(EngineInstance* instance) {
  core::FitState* state = fitStateOf(instance);
  if (state == nullptr) return 0;
  releaseOptimizerAndTrees(state);
  stopWorkers(state);
  releaseSlots(state);
  releaseIntakeData(state);
  releaseTablesAndRecords(state);
  host::releaseObject(state->journal);
  host::releaseObject(state->toWide);
  host::releaseObject(state->toNarrow);
  host::releaseObject(state->instancePool);
  return 0;
}

// Drops the data of the last run but keeps the threads, events, journals and options, so the
// instance can be used again without being rebuilt. The workers must be idle, as their data is
// released here without stopping them.
int32_t resetInstance(EngineInstance* instance) {
  core::FitState* state = fitStateOf(instance);
  if (state == nullptr || state->options == nullptr) return 0;
  if (state->firstView.threadCount != 0) {
    for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
      releaseWorkerData(state, &state->workerSlots[i]);
    }
  }
  resetRunData(state);
  // Cleared so that an error in the previous run does not count against the next one.
  state->worstSeverity = 0;
  clearTables(state);
  return 0;
}

}  // namespace clustfit::frame
