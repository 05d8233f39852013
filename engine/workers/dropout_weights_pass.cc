// The inverse-probability weights of a dropout model, one per row of the worker in file order,
// into the slot's ipWeights. Runs over the missingness view with the dropout estimates gamma:
// P = the fitted probability that the visit is observed, clamped to [e, 1 - e].
// Observation weights: 1 at the baseline (visits before prevCount), at an observed later visit
// the product of 1/P over the subject's observed visits since the baseline (restarted at every
// subject), 0 at a missed visit. Subject weights: e = the product of 1/P over the observed
// visits after the baseline times 1/(1 - P) at the first missed one; every observed row of the
// subject carries e, every missed row 0. Weights above the limit are set to it. Clusters lie
// whole in one worker, so a subject's rows are consecutive and its weight is written back once
// the subject ends.
#include <algorithm>
#include <cstring>

#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/workers/dropout_passes.h"
#include "engine/workers/dropout_weights_internal.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/row_pass.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;

bool ensureWeights(WorkerSlot* slot) {
  const int64_t rows = slot->rowCount;
  if (slot->ipWeights != nullptr && slot->ipWeightCount >= rows) return true;
  if (slot->ipWeights != nullptr) host::freeBlock(slot->workPool, slot->ipWeights);
  slot->ipWeights = host::allocateArray<double>(slot->workPool, std::max<int64_t>(rows, 1));
  slot->ipWeightCount = slot->ipWeights != nullptr ? rows : 0;
  return slot->ipWeights != nullptr;
}

// The fitted probability that the row's visit is observed; missing when its linear predictor
// is (a dropout covariate missing outside the rows the model was fitted on).
double observedProbability(const RowView& view, const GeeInputs& in, double* x) {
  const double eta = linearPredictor(view, in.active, in.p, in.beta, x);
  return isMissing(eta) ? eta : in.spec->ops.invLinkFn(eta);
}

bool missedVisit(const RowView& view) { return *view.response == 0.0; }

}  // namespace

int32_t dropoutWeightsPass(WorkerSlot* slot) {
  const GeeInputs in = geeInputs(slot);
  const core::DropoutInputs& dropout = slot->taskInputs.dropout;
  if (slot->workPool == nullptr || !ensureWeights(slot)) return CLUSTMSG_NOMEMORY;
  // The visits of the open subject, coded by visitCode, one per row of the pass.
  auto* codes = host::allocateArray<int32_t>(slot->workPool, std::max<int64_t>(slot->rowCount, 1));
  if (codes == nullptr) return CLUSTMSG_NOMEMORY;
  const WeightRule rule{
      dropout.weighting == 2, dropout.prevCount, dropout.weightLimit, in.meanEpsilon};
  double* weights = slot->ipWeights;
  double* x = slot->rowView->scratch;
  int64_t row = -1;
  int64_t firstRow = 0;
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    ++row;
    if (row >= slot->ipWeightCount) return -1;
    if (opens) firstRow = row;
    const int32_t position = rowPosition(view);
    codes[row] = visitCode(position, missedVisit(view));
    // P is needed only after the baseline, where the dropout covariates are present.
    weights[row] = position < rule.prevCount ? 1.0 : observedProbability(view, in, x);
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    subjectWeights(
        rule, static_cast<int32_t>(row - firstRow + 1), codes + firstRow, weights + firstRow);
    return 0;
  };
  const int32_t status = forEachClusterRow(slot, onRow, onClusterEnd);
  host::freeBlock(slot->workPool, codes);
  return status;
}

}  // namespace clustfit::workers
