// runTask, the accumulator preparation and the frame of the fold. The workers write only
// their own slots while a task runs; the fit thread touches a slot's accumulators only before
// posting and after every done event has been seen.
#include "engine/estimation/task_posting.h"

#include "engine/core/message_reporting.h"
#include "engine/estimation/alr_alternation.h"
#include "engine/estimation/cumulative_odds_ratio_fit.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/estimation/multinomial_fit.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using core::WorkerSlot;
using workers::TaskCode;
using workers::WorkerAccumulators;

// A code outside this list still gets its inputs, active flag and work pool from prepareTask; only
// the sums are left as they are.
bool needsPreparedAccumulators(TaskCode code) {
  switch (code) {
    case TaskCode::kObjective:
    case TaskCode::kGradient:
    case TaskCode::kHessian:
    case TaskCode::kCorrelationMoments:
    case TaskCode::kGeeUpdate:
    case TaskCode::kAlrUpdate:
    case TaskCode::kCovariance:
    case TaskCode::kCumulativeLogitCovariance:
    case TaskCode::kGeneralizedLogitCovariance:
      return true;
    default:
      return false;
  }
}

// The slot's work pool and a fresh recovery point, made the first time a task reaches it.
bool prepareWorkPool(WorkerSlot* slot) {
  // The pool stays with the slot across tasks, so later passes return here and buffers allocated
  // from it keep their contents until they are cleared or replaced.
  if (slot->workPool != nullptr) return true;
  slot->workPool = host::createPool(host::PoolKind::kZeroFilled, nullptr, u"WORKPOOL");
  if (slot->workPool == nullptr) return false;
  // An earlier recovery point went with the earlier pool.
  slot->recoveryPoint =
      static_cast<CfRecoveryPoint*>(host::allocateZeroed(slot->workPool, sizeof(CfRecoveryPoint)));
  return slot->recoveryPoint != nullptr;
}

// A zeroed block of `count` doubles in *buffer, remade only when the capacity is too small.
bool prepareDoubles(WorkerSlot* slot, double*& buffer, int64_t& capacity, int64_t count) {
  // Capacity only grows: with capacity 5 and count 3 the block is kept and just its first three
  // doubles are cleared, so whatever lies beyond count may be stale.
  if (buffer == nullptr || capacity < count) {
    if (buffer != nullptr) host::freeBlock(slot->workPool, buffer);
    // A count of zero still takes one double, which leaves a null buffer to mean a failed
    // allocation and nothing else.
    const int64_t items = count > 0 ? count : 1;
    buffer = static_cast<double*>(
        host::allocateZeroed(slot->workPool, static_cast<uint64_t>(items) * sizeof(double)));
    // After a failure the buffer is null and the capacity 0, so the next call tries the allocation
    // again.
    capacity = buffer != nullptr ? items : 0;
    return buffer != nullptr;
  }
  for (int64_t j = 0; j < count; ++j) buffer[j] = 0.0;
  return true;
}

// The inputs of a task over the current component, as the fit thread has them now.
core::TaskInputs taskInputs(const FitState* state) {
  const EstimationState& est = state->estimation;
  const FitOptions& options = *state->options;
  // Value initialisation leaves the fields that the conditions below skip at zero or null, for
  // instance the dropout inputs when no dropout model is asked for.
  core::TaskInputs inputs{};
  inputs.spec = est.spec;
  // Workers get the address of the parameters, not a copy. Values the fit thread writes before the
  // post are the ones the pass sees, and they must stay unchanged until the pass has ended.
  inputs.parameters = est.estimates != nullptr ? est.estimates->parameters : nullptr;
  inputs.designColumns = est.shape != nullptr ? est.shape->designColumns : 0;
  if (est.results != nullptr) {
    inputs.resultScale = est.results->scaleValue;
    inputs.correlation = est.results->commonCorrelation;
  }
  inputs.corrType = est.gee.corrType;
  inputs.corrDim = est.gee.corrDim;
  inputs.corrParam = options.corrParam;
  inputs.logorType = options.logorType;
  inputs.pairLevels = options.pairLevels;
  if (est.estimates != nullptr) inputs.logOddsRatios = est.estimates->logOddsRatios;
  pairRowInputs(state, &inputs);
  inputs.fixedScale = options.fixedScale != 0;
  inputs.optionScale = options.scaleValue;
  inputs.meanEpsilon = options.meanEpsilon;
  inputs.singular = options.singular;
  // The dropout model is a plain binary model whatever the response.
  inputs.eventsTrials = options.eventsTrials != 0 && est.currentComponent == 0;
  inputs.skipStatistics = est.passesSkipStatistics;
  if (options.missModel) {
    const ComponentModel& dropout = est.components[1];
    // Weighting values other than 1 and 2 all reach the workers as 0.
    inputs.dropout.weighting =
        options.missWeighting == 1 || options.missWeighting == 2 ? options.missWeighting : 0;
    inputs.dropout.prevCount = options.missPrevYCount;
    inputs.dropout.weightLimit = options.weightLimit;
    inputs.dropout.colMissDesign = options.layout.colMissDesign;
    inputs.dropout.colRiskFlag = options.layout.colRiskFlag;
    inputs.dropout.colMissResponse = options.layout.colMissResponse;
    inputs.dropout.gammaColumns = dropout.spec.activeColumns;
    inputs.dropout.q = dropout.spec.activeCount;
    // These are the estimates of component 1 whichever component is current, so their values must
    // be in place before a pass reads them.
    inputs.dropout.gamma = dropout.estimates.parameters;
  }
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

// The latest failure wins, whatever its kind: a named error in slot 0, success in slot 1 and an
// unnamed -1 in slot 2 fold to CLUSTFIT_HOST_INVALID, while the same slots in reverse order give
// the named error.
int32_t foldStatus(int32_t folded, int32_t status) {
  if (status == 0) return folded;
  if (status == CLUSTFIT_EXCEPTION || isNamedWorkerError(status)) return status;
  return CLUSTFIT_HOST_INVALID;
}

core::Status prepareAccumulators(FitState* state, WorkerSlot* slot, TaskCode code) {
  if (code == TaskCode::kCorrelationMoments || code == TaskCode::kGeeUpdate ||
      code == TaskCode::kAlrUpdate || code == TaskCode::kCovariance) {
    const EstimationState& est = state->estimation;
    // These buffers are sized by the working correlation dimension and the active parameters, so
    // both must be settled in the estimation state before the task is prepared.
    if (!workers::ensureGeeBuffers(slot, est.gee.corrDim, est.spec->activeCount)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
    if (fitsLogOddsRatios(state) &&
        !workers::ensureLogOddsRatioSums(
            slot, est.gee.corrDim, est.spec->activeCount, state->options->corrParam)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
    // A flag left by an earlier pass would otherwise still stand when this one is folded.
    slot->faultFlag = 0;
    return core::Status::ok();
  }
  if (code == TaskCode::kCumulativeLogitCovariance ||
      code == TaskCode::kGeneralizedLogitCovariance) {
    const EstimationState& est = state->estimation;
    // The dimension here is one less than the number of response levels, so four levels give 3,
    // and the count covers all parameters instead of the active columns alone.
    if (!workers::ensureGeeBuffers(
            slot, est.spec->multinomialInfo.levelCount - 1, est.shape->parameterCount)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
    slot->faultFlag = 0;
    return core::Status::ok();
  }
  if (code != TaskCode::kObjective && code != TaskCode::kGradient && code != TaskCode::kHessian) {
    return core::Status::ok();
  }
  // The structure is made once per slot. Because it comes zeroed, its array pointers start null
  // and its capacities 0, which makes prepareDoubles allocate them on first use.
  if (slot->accumulators == nullptr) {
    slot->accumulators = static_cast<WorkerAccumulators*>(
        host::allocateZeroed(slot->workPool, sizeof(WorkerAccumulators)));
    if (slot->accumulators == nullptr) return core::Status(CLUSTMSG_NOMEMORY);
  }
  WorkerAccumulators* acc = slot->accumulators;
  // The structure is reused from pass to pass, so without this reset the sums of the previous pass
  // would be added to the new ones.
  acc->objectiveSum = 0.0;
  acc->objectiveCompensation = 0.0;
  acc->pearsonSum = 0.0;
  acc->devianceSum = 0.0;
  slot->faultFlag = 0;
  const int32_t k = state->estimation.shape->parameterCount;
  if (code == TaskCode::kGradient || code == TaskCode::kHessian) {
    // The score's capacity is held in 32 bits while prepareDoubles takes a 64-bit reference, hence
    // the local copy. It is written back before the failure check so that a failed allocation also
    // leaves capacity 0 in the structure.
    int64_t capacity = acc->scoreCapacity;
    const bool ok = prepareDoubles(slot, acc->score, capacity, k);
    acc->scoreCapacity = static_cast<int32_t>(capacity);
    if (!ok) return core::Status(CLUSTMSG_NOMEMORY);
  }
  if (code == TaskCode::kHessian) {
    // The cast comes before the multiplication because k * (k + 1) can exceed 32 bits: k = 50000
    // gives 2500050000. For k = 3 the packed size is 6.
    const int64_t size = static_cast<int64_t>(k) * (k + 1) / 2;
    if (!prepareDoubles(slot, acc->information, acc->informationCapacity, size)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
  }
  return core::Status::ok();
}

core::Status prepareTask(FitState* state, TaskCode code) {
  const int32_t count = state->firstView.threadCount;
  // The inputs are gathered once, so every slot works from the same values.
  const core::TaskInputs inputs = taskInputs(state);
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    slot->active = 1;
    slot->taskCode = static_cast<int32_t>(code);
    slot->taskInputs = inputs;
    // The pool must come first, since the accumulators are allocated from it. On failure the slots
    // already visited stay marked with the new task, but nothing has been posted.
    if (!prepareWorkPool(slot)) return core::Status(CLUSTMSG_NOMEMORY);
    if (needsPreparedAccumulators(code) && prepareAccumulators(state, slot, code).failed()) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
  }
  return core::Status::ok();
}

core::Status runTask(FitState* state, TaskCode code) {
  CLUSTFIT_RETURN_IF_ERROR(prepareTask(state, code));
  if (state->passRelay != nullptr) {
    int32_t relayed = 0;
    const int32_t failure = state->passRelay->run(
        state->passRelay->context, state, static_cast<int32_t>(code), &relayed);
    // Two results come back from the relay: its own failure, which ends the call before any fold,
    // and in `relayed` the status of the pass, which the fold treats like a local one.
    if (failure != 0) return core::Status(failure);
    return foldWorkerResults(state, relayed);
  }
  int32_t folded = 0;
  CLUSTFIT_RETURN_IF_ERROR(runLocalPass(state, &folded));
  return foldWorkerResults(state, folded);
}

core::Status runLocalPass(FitState* state, int32_t* status) {
  const int32_t count = state->firstView.threadCount;
  int32_t posted = 0;
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    if (!slot->active) continue;
    // This handshake happens once per slot; later passes go straight to the command event.
    if (!slot->started) {
      if (host::postEvent(slot->startEvent, 0) != 0) return core::Status(CLUSTFIT_HOST_NO_MEMORY);
      int64_t value = 0;
      while (!host::pollEvent(slot->startEvent, &value)) {
      }
      slot->started = 1;
    }
    // The done events are packed without gaps: if only slots 0 and 2 are active they fill entries
    // 0 and 1, and `posted` is 2, the count the wait below needs.
    state->doneEvents[posted++] = slot->doneEvent;
    if (host::postEvent(slot->commandEvent, 0) != 0) return core::Status(CLUSTFIT_HOST_NO_MEMORY);
  }
  host::waitForAll(posted, state->doneEvents);
  int32_t folded = 0;
  for (int32_t i = 0; i < count; ++i) {
    WorkerSlot* slot = &state->workerSlots[i];
    if (!slot->active) continue;
    int64_t value = 0;
    // The value carried by the done event is the worker's status. It is read before the reset, and
    // the reset readies the event for the next pass.
    host::pollEvent(slot->doneEvent, &value);
    host::resetEvent(slot->doneEvent);
    folded = foldStatus(folded, static_cast<int32_t>(value));
  }
  *status = folded;
  // The returned status speaks only for the posting. A pass whose workers failed also ends here
  // with ok, so callers must look at *status as well.
  return core::Status::ok();
}

core::Status foldWorkerResults(FitState* state, int32_t status) {
  ComponentResults* results = state->estimation.results;
  // These two fields are reset ahead of the error check, so they change even when a named error
  // keeps everything else from being folded.
  results->faultFlag = 0;
  results->objectiveFactor = -1.0;
  if (isNamedWorkerError(status)) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, status);
    return core::Status(status);
  }
  // Without slots there is no first slot from which to read the task code.
  if (state->firstView.threadCount < 1) return core::Status(status);
  // prepareTask writes the same code into every slot, so the first one stands for all.
  switch (static_cast<TaskCode>(state->workerSlots[0].taskCode)) {
    case TaskCode::kObjective:
    case TaskCode::kGradient:
    case TaskCode::kHessian:
      // The status goes along because a failed pass must end with a missing objective, not with a
      // partial sum.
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
      // Multinomial models have an update of their own, which takes the status and supplies the
      // return value itself.
      if (state->estimation.spec->multinomial) return foldCumulativeUpdate(state, status);
      foldScoreSums(state, TaskCode::kGeeUpdate);
      // A failed pass has folded its sums, but no update follows them.
      if (status == 0)
        CLUSTFIT_RETURN_IF_ERROR(scoringUpdate(state, state->estimation.spec->activeCount));
      break;
    case TaskCode::kAlrUpdate:
      return foldAlphaUpdate(state, status);
    case TaskCode::kCumulativeLogitCovariance:
    case TaskCode::kGeneralizedLogitCovariance:
      foldMultinomialSums(state);
      break;
    case TaskCode::kIndependenceInformation:
    case TaskCode::kCovariance:
      if (state->estimation.spec->multinomial) {
        foldCumulativeCovariance(state);
        break;
      }
      foldScoreSums(state, static_cast<TaskCode>(state->workerSlots[0].taskCode));
      // Both codes fold the score sums, but the log odds ratio sums belong to the covariance pass
      // alone; prepareAccumulators makes them for that code and not for the independence
      // information.
      if (static_cast<TaskCode>(state->workerSlots[0].taskCode) == TaskCode::kCovariance &&
          fitsLogOddsRatios(state)) {
        foldLogOddsRatioSums(state);
      }
      break;
    default:
      break;
  }
  return core::Status(status);
}

}  // namespace clustfit::estimation
