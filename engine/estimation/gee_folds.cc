// Folds of the GEE update, independence-information and covariance passes and the scoring update
// that follows the GEE update pass. Slot 0's sums double as the results, so a fold allocates
// nothing; the update factors a copy of H so that H itself stays for the tests that read it.
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/constraint_basis.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {

using core::FitState;
using workers::TaskCode;
using workers::WorkerAccumulators;

namespace {

// M* and the clusters that could not be corrected, as the covariance pass with a small-sample
// correction leaves them: slot 0's M* with the others added in slot order, the count summed and
// the smallest subject level kept, so the result does not depend on the partition.
void foldCorrectedMeat(FitState* state) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  const int64_t packed = linalg::packed_size(est.spec->activeCount);
  const WorkerAccumulators* first = state->workerSlots[0].accumulators;
  results.correctedMeat = first->correctedMeat;
  if (first->correctedMeat == nullptr) return;
  results.uncorrectableClusters = first->uncorrectableClusters;
  results.uncorrectableSubject = first->uncorrectableSubject;
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    const WorkerAccumulators* acc = slot.accumulators;
    if (!slot.active || acc == nullptr || acc->correctedMeat == nullptr) continue;
    for (int64_t j = 0; j < packed; ++j) results.correctedMeat[j] += acc->correctedMeat[j];
    results.uncorrectableClusters += acc->uncorrectableClusters;
    const int64_t subject = acc->uncorrectableSubject;
    if (subject >= 0 &&
        (results.uncorrectableSubject < 0 || subject < results.uncorrectableSubject)) {
      results.uncorrectableSubject = subject;
    }
  }
}

}  // namespace

void foldScoreSums(FitState* state, TaskCode code) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  const int32_t p = est.spec->activeCount;
  const int64_t packed = linalg::packed_size(p);
  WorkerAccumulators* first = state->workerSlots[0].accumulators;
  results.score = first != nullptr ? first->score : nullptr;
  results.information = first != nullptr ? first->information : nullptr;
  results.meat = first != nullptr ? first->meat : nullptr;
  if (first == nullptr) return;
  double likelihood = first->likelihoodSum;
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    const WorkerAccumulators* acc = slot.accumulators;
    if (!slot.active || acc == nullptr) continue;
    for (int32_t j = 0; j < p; ++j) results.score[j] += acc->score[j];
    for (int64_t j = 0; j < packed; ++j) results.information[j] += acc->information[j];
    for (int64_t j = 0; j < packed; ++j) results.meat[j] += acc->meat[j];
    if (!isMissing(likelihood)) {
      likelihood = isMissing(acc->likelihoodSum) ? missingValue() : likelihood + acc->likelihoodSum;
    }
  }
  if (code == TaskCode::kCovariance && est.gee.sandwich != 0) foldCorrectedMeat(state);
  if (code != TaskCode::kIndependenceInformation) return;
  results.quasiLikelihood = likelihood;
  if (results.independenceInformation != nullptr &&
      results.independenceInformationCapacity >= packed) {
    std::memcpy(results.independenceInformation,
                results.information,
                sizeof(double) * static_cast<size_t>(packed));
  }
}

core::Status scoringUpdate(FitState* state, int32_t p) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  const int64_t packed = linalg::packed_size(p);
  if (results.information == nullptr || results.score == nullptr ||
      results.informationWorkCapacity < packed || results.stepCapacity < p ||
      results.pivotsCapacity < p) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
    return core::kAlreadyReported;
  }
  if (est.constraintBasis != nullptr) return constrainedScoringUpdate(state);
  double* work = results.informationWork;
  std::memcpy(work, results.information, sizeof(double) * static_cast<size_t>(packed));
  linalg::BkInertia inertia{};
  const int32_t zeroColumns =
      linalg::bk_factor(p, est.singularTolerance, &inertia, work, results.pivots);
  if (zeroColumns > 0 || inertia.negatives + inertia.zeros > 0.0) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN);
    return core::kAlreadyReported;
  }
  double* delta = results.step;
  std::memcpy(delta, results.score, sizeof(double) * static_cast<size_t>(p));
  linalg::bk_solve(p, 1, 1, work, delta, results.pivots);
  double* beta = est.estimates->parameters;
  for (int32_t j = 0; j < p; ++j) beta[j] += delta[j];
  return core::Status::ok();
}

}  // namespace clustfit::estimation
