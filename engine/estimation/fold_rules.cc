// Folds of the objective, gradient, Hessian, starting-values and likelihood-constant passes. The
// workers sum the log likelihood and its derivatives; the factor c = -1 turns them into the
// negative log likelihood the optimizer minimises.
#include <cstring>

#include "engine/estimation/fold_rules_internal.h"
#include "engine/linalg/packed.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using core::WorkerSlot;
using workers::TaskCode;
using workers::WorkerAccumulators;

// *sum += term, where a missing sum or term leaves the sum missing.
void addSticky(double* sum, double term) {
  if (isMissing(*sum)) return;
  *sum = isMissing(term) ? missingValue() : *sum + term;
}

// Sums `count` doubles of every active slot's buffer (picked by `member`) into out, then
// scales by c.
template <typename Member>
void sumSlots(FitState* state, Member member, int64_t count, double c, double* out) {
  for (int64_t j = 0; j < count; ++j) out[j] = 0.0;
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    const WorkerSlot& slot = state->workerSlots[i];
    if (!slot.active || slot.accumulators == nullptr) continue;
    const double* values = member(*slot.accumulators);
    if (values == nullptr) continue;
    for (int64_t j = 0; j < count; ++j) out[j] += values[j];
  }
  for (int64_t j = 0; j < count; ++j) out[j] *= c;
}

}  // namespace

void foldLikelihood(FitState* state, TaskCode code, int32_t status) {
  EstimationState& est = state->estimation;
  ComponentResults* results = est.results;
  results->objective = 0.0;
  results->pearson = 0.0;
  results->deviance = 0.0;
  double compensation = 0.0;
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    const WorkerSlot& slot = state->workerSlots[i];
    if (!slot.active) continue;
    // This return comes before the gradient and Hessian folds, so results->work, results->packed
    // and the optimizer's buffers keep their earlier contents, and the Pearson and deviance sums
    // hold only the slots before this one. Callers must look at faultFlag first.
    if (slot.faultFlag != 0 || status != 0 || slot.accumulators == nullptr) {
      results->objective = missingValue();
      results->faultFlag = 1;
      return;
    }
    const WorkerAccumulators& acc = *slot.accumulators;
    workers::addCompensated(&results->objective, &compensation, acc.objectiveSum);
    // A worker's sum comes with its own compensation, the low-order part lost in its additions.
    // Adding it as a further term carries that part into the total.
    workers::addCompensated(&results->objective, &compensation, acc.objectiveCompensation);
    addSticky(&results->pearson, acc.pearsonSum);
    addSticky(&results->deviance, acc.devianceSum);
  }
  const double c = results->objectiveFactor;
  // The constant goes in before the factor, so c scales it as well: with c = -1, a sum of -120 and
  // a constant of -30 give an objective of 150.
  workers::addCompensated(&results->objective, &compensation, results->likelihoodConstant);
  results->objective = c * (results->objective + compensation);
  if (code == TaskCode::kObjective) return;

  const int32_t k = est.shape->parameterCount;
  CfOptimizer* optimizer = est.optimizer;
  // The optimizer's arrays are filled only when its parameter count equals k, because the copies
  // below write k and packed_size(k) doubles. The results' own buffers are filled either way.
  const bool toOptimizer = optimizer != nullptr && optimizer->parameterCount == k;
  sumSlots(
      state, [](const WorkerAccumulators& acc) { return acc.score; }, k, c, results->work);
  if (toOptimizer) std::memcpy(optimizer->gradient, results->work, sizeof(double) * k);
  if (code != TaskCode::kHessian) return;
  // Packed storage keeps one triangle: k = 3 takes 6 doubles, not 9.
  const int64_t size = linalg::packed_size(k);
  sumSlots(
      state,
      [](const WorkerAccumulators& acc) { return acc.information; },
      size,
      c,
      results->packed);
  if (toOptimizer) std::memcpy(optimizer->hessian, results->packed, sizeof(double) * size);
}

void foldCrossProducts(FitState* state) {
  EstimationState& est = state->estimation;
  const int64_t size = linalg::packed_size(est.shape->designColumns + 1);
  const core::RowView* first = state->workerSlots[0].rowView;
  // The sums are made in place in slot 0's buffer. A null or too small buffer leaves
  // results->crossProducts null, which a reader must test.
  double* folded = first->crossProductCapacity >= size ? first->crossProducts : nullptr;
  est.results->crossProducts = folded;
  if (folded == nullptr) return;
  // Starts at 1 because slot 0's values are already in folded. For the same reason a second call
  // for one pass would add the other slots twice.
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const WorkerSlot& slot = state->workerSlots[i];
    const double* values = slot.rowView->crossProducts;
    if (!slot.active || values == nullptr || slot.rowView->crossProductCapacity < size) continue;
    for (int64_t j = 0; j < size; ++j) folded[j] += values[j];
  }
}

void foldLikelihoodConstant(FitState* state) {
  double sum = 0.0;
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    const WorkerSlot& slot = state->workerSlots[i];
    if (!slot.active || slot.rowView->partialSum == nullptr) continue;
    sum += *slot.rowView->partialSum;
  }
  // foldLikelihood adds this value to the objective, so this fold has to come before the objective
  // pass that needs it. With no contributing slot it is 0.
  state->estimation.results->likelihoodConstant = sum;
}

}  // namespace clustfit::estimation
