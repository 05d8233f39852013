// runTask, the accumulator preparation and the frame of the fold. The workers write only
// their own slots while a task runs; the fit thread touches a slot's accumulators only before
// posting and after every done event has been seen.
#include "engine/estimation/task_posting.h"

#include "engine/core/message_reporting.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/host/kernel_access.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using core::WorkerSlot;
using workers::TaskCode;
using workers::WorkerAccumulators;

bool needsPreparedAccumulators(TaskCode code) {
  switch (code) {
    case TaskCode::kObjective:
    case TaskCode::kGradient:
    case TaskCode::kHessian:
    case TaskCode::kCorrelationMoments:
    case TaskCode::kGeeUpdate:
    case TaskCode::kAlrUpdate:
    case TaskCode::kCovariance:
      return true;
    default:
      return false;
  }
}

// The slot's work pool and a fresh recovery point, made the first time a task reaches it.
bool prepareWorkPool(WorkerSlot* slot) {
  if (slot->workPool != nullptr) return true;
  const KernelObject* kernel = host::hostKernel();
  slot->workPool = host::createPool(host::PoolKind::kZeroFilled, nullptr, u"WORKPOOL");
  if (slot->workPool == nullptr) return false;
  // An earlier recovery point went with the earlier pool.
  slot->recoveryPoint = static_cast<CfRecoveryPoint*>(
      kernel->poolAlloc(slot->workPool, sizeof(CfRecoveryPoint), CLUSTFIT_POOL_ZERO_FILL));
  return slot->recoveryPoint != nullptr;
}

// A zeroed block of `count` doubles in *buffer, remade only when the capacity is too small.
bool prepareDoubles(WorkerSlot* slot, double*& buffer, int64_t& capacity, int64_t count) {
  const KernelObject* kernel = host::hostKernel();
  if (buffer == nullptr || capacity < count) {
    if (buffer != nullptr) kernel->poolFree(slot->workPool, buffer);
    const int64_t items = count > 0 ? count : 1;
    buffer = static_cast<double*>(kernel->poolAlloc(
        slot->workPool, static_cast<uint64_t>(items) * sizeof(double), CLUSTFIT_POOL_ZERO_FILL));
    capacity = buffer != nullptr ? items : 0;
    return buffer != nullptr;
  }
  for (int64_t j = 0; j < count; ++j) buffer[j] = 0.0;
  return true;
}

// Folding one worker's status into those of the others: a zero status keeps the fold, a named
// error replaces it, any other failure becomes CLUSTFIT_HOST_INVALID.
int32_t foldStatus(int32_t folded, int32_t status) {
  if (status == 0) return folded;
  if (status == CLUSTFIT_EXCEPTION || isNamedWorkerError(status)) return status;
  return CLUSTFIT_HOST_INVALID;
}

// The inputs of a task over the current component, as the fit thread has them now.
core::TaskInputs taskInputs(const FitState* state) {
  const EstimationState& est = state->estimation;
  const FitOptions& options = *state->options;
  core::TaskInputs inputs{};
  inputs.spec = est.spec;
  inputs.parameters = est.estimates != nullptr ? est.estimates->parameters : nullptr;
  inputs.designColumns = est.shape != nullptr ? est.shape->designColumns : 0;
  if (est.results != nullptr) {
    inputs.resultScale = est.results->scaleValue;
    inputs.correlation = est.results->commonCorrelation;
  }
  inputs.corrType = est.gee.corrType;
  inputs.corrDim = est.gee.corrDim;
  inputs.corrParam = options.corrParam;
  inputs.fixedScale = options.fixedScale != 0;
  inputs.optionScale = options.scaleValue;
  inputs.meanEpsilon = options.meanEpsilon;
  inputs.singular = options.singular;
  inputs.eventsTrials = options.eventsTrials != 0;
  inputs.sandwich = est.gee.sandwich;
  if (est.results != nullptr) inputs.leverageFactor = est.results->leverageFactor;
  return inputs;
}

}  // namespace

bool isNamedWorkerError(int32_t status) {
  return status == CLUSTFIT_EXCEPTION || status == CLUSTMSG_ERROR_INVLINK_MU ||
         status == CLUSTMSG_ERROR_VARIANCE || status == CLUSTMSG_ERROR_LOGOR_UPDATE ||
         status == CLUSTMSG_ERROR_LOGOR_ZERODENO;
}

core::Status prepareAccumulators(FitState* state, WorkerSlot* slot, TaskCode code) {
  if (code == TaskCode::kCorrelationMoments || code == TaskCode::kGeeUpdate ||
      code == TaskCode::kAlrUpdate || code == TaskCode::kCovariance) {
    const EstimationState& est = state->estimation;
    if (!workers::ensureGeeBuffers(slot, est.gee.corrDim, est.spec->activeCount)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
    slot->faultFlag = 0;
    return core::Status::ok();
  }
  if (code != TaskCode::kObjective && code != TaskCode::kGradient && code != TaskCode::kHessian) {
    return core::Status::ok();
  }
  const KernelObject* kernel = host::hostKernel();
  if (slot->accumulators == nullptr) {
    slot->accumulators = static_cast<WorkerAccumulators*>(
        kernel->poolAlloc(slot->workPool, sizeof(WorkerAccumulators), CLUSTFIT_POOL_ZERO_FILL));
    if (slot->accumulators == nullptr) return core::Status(CLUSTMSG_NOMEMORY);
  }
  WorkerAccumulators* acc = slot->accumulators;
  acc->objectiveSum = 0.0;
  acc->objectiveCompensation = 0.0;
  acc->pearsonSum = 0.0;
  acc->devianceSum = 0.0;
  slot->faultFlag = 0;
  const int32_t k = state->estimation.shape->parameterCount;
  if (code == TaskCode::kGradient || code == TaskCode::kHessian) {
    int64_t capacity = acc->scoreCapacity;
    const bool ok = prepareDoubles(slot, acc->score, capacity, k);
    acc->scoreCapacity = static_cast<int32_t>(capacity);
    if (!ok) return core::Status(CLUSTMSG_NOMEMORY);
  }
  if (code == TaskCode::kHessian) {
    const int64_t size = static_cast<int64_t>(k) * (k + 1) / 2;
    if (!prepareDoubles(slot, acc->information, acc->informationCapacity, size)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
  }
  return core::Status::ok();
}

core::Status runTask(FitState* state, TaskCode code) {
  const KernelObject* kernel = host::hostKernel();
  const int32_t count = state->firstView.threadCount;
  const core::TaskInputs inputs = taskInputs(state);
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    slot->active = 1;
    slot->taskCode = static_cast<int32_t>(code);
    slot->taskInputs = inputs;
    if (!prepareWorkPool(slot)) return core::Status(CLUSTMSG_NOMEMORY);
    if (needsPreparedAccumulators(code) && prepareAccumulators(state, slot, code).failed()) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
  }
  int32_t posted = 0;
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    if (!slot->active) continue;
    if (!slot->started) {
      if (kernel->eventPost(slot->startEvent, 0) != 0) return core::Status(CLUSTFIT_HOST_NO_MEMORY);
      int64_t value = 0;
      while (kernel->eventPoll(slot->startEvent, &value) == 0) {
      }
      slot->started = 1;
    }
    state->doneEvents[posted++] = slot->doneEvent;
    if (kernel->eventPost(slot->commandEvent, 0) != 0) return core::Status(CLUSTFIT_HOST_NO_MEMORY);
  }
  host::waitForAll(posted, state->doneEvents);
  int32_t folded = 0;
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    if (!slot->active) continue;
    int64_t value = 0;
    kernel->eventPoll(slot->doneEvent, &value);
    kernel->eventReset(slot->doneEvent);
    folded = foldStatus(folded, static_cast<int32_t>(value));
  }
  return foldWorkerResults(state, folded);
}

core::Status foldWorkerResults(FitState* state, int32_t status) {
  ComponentResults* results = state->estimation.results;
  results->faultFlag = 0;
  results->objectiveFactor = -1.0;
  if (isNamedWorkerError(status)) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, status);
    return core::Status(status);
  }
  if (state->firstView.threadCount < 1) return core::Status(status);
  switch (static_cast<TaskCode>(state->workerSlots[0].taskCode)) {
    case TaskCode::kObjective:
    case TaskCode::kGradient:
    case TaskCode::kHessian:
      foldLikelihood(state, static_cast<TaskCode>(state->workerSlots[0].taskCode), status);
      break;
    case TaskCode::kStartingValues:
      foldCrossProducts(state);
      break;
    case TaskCode::kLikelihoodConstant:
      foldLikelihoodConstant(state);
      break;
    case TaskCode::kCorrelationMoments:
      return foldCorrelationMoments(state, status);
    case TaskCode::kGeeUpdate:
      foldScoreSums(state, TaskCode::kGeeUpdate);
      // A failed pass has folded its sums, but no update follows them.
      if (status == 0) CLUSTFIT_RETURN_IF_ERROR(scoringUpdate(state));
      break;
    case TaskCode::kIndependenceInformation:
    case TaskCode::kCovariance:
      foldScoreSums(state, static_cast<TaskCode>(state->workerSlots[0].taskCode));
      break;
    default:
      break;
  }
  return core::Status(status);
}

}  // namespace clustfit::estimation
