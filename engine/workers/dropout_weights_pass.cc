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

// The clamped probability that the row's visit is observed; missing when its linear predictor
// is (a dropout covariate missing outside the rows the model was fitted on).
double observedProbability(const RowView& view, const GeeInputs& in, double* x) {
  const double eta = linearPredictor(view, in.active, in.p, in.beta, x);
  if (isMissing(eta)) return eta;
  const double p = in.spec->ops.invLinkFn(eta);
  if (isMissing(p)) return p;
  const double e = in.meanEpsilon;
  return p > 1.0 - e ? 1.0 - e : std::max(p, e);
}

bool missedVisit(const RowView& view) { return *view.response == 0.0; }

double limited(double weight, double limit) {
  return limit > 0.0 && weight > limit ? limit : weight;
}

}  // namespace

int32_t dropoutWeightsPass(WorkerSlot* slot) {
  const GeeInputs in = geeInputs(slot);
  const core::DropoutInputs& dropout = slot->taskInputs.dropout;
  if (slot->workPool == nullptr || !ensureWeights(slot)) return CLUSTMSG_NOMEMORY;
  double* weights = slot->ipWeights;
  double* x = slot->rowView->scratch;
  const bool subjectLevel = dropout.weighting == 2;
  int64_t row = -1;
  int64_t firstRow = 0;
  double running = 1.0;  // observation weights: the product so far
  double e = 1.0;        // subject weights
  bool dropped = false;
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    ++row;
    if (opens) {
      firstRow = row;
      running = 1.0;
      e = 1.0;
      dropped = false;
    }
    const bool missed = missedVisit(view);
    if (rowPosition(view) < dropout.prevCount) {
      weights[row] = 1.0;
      return 0;
    }
    if (subjectLevel) {
      weights[row] = missed ? 0.0 : 1.0;  // marks; the subject's e replaces the ones
      if (dropped) return 0;
      const double p = observedProbability(view, in, x);
      if (isMissing(p)) return 0;
      if (missed) {
        dropped = true;
        e /= 1.0 - p;
      } else {
        e /= p;
      }
      return 0;
    }
    if (missed) {
      weights[row] = 0.0;
      return 0;
    }
    const double p = observedProbability(view, in, x);
    if (isMissing(p)) {
      weights[row] = p;
      return 0;
    }
    running = limited(running / p, dropout.weightLimit);
    weights[row] = running;
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    if (!subjectLevel) return 0;
    const double weight = limited(e, dropout.weightLimit);
    for (int64_t r = firstRow; r <= row; ++r) weights[r] = weights[r] != 0.0 ? weight : 0.0;
    return 0;
  };
  return forEachClusterRow(slot, onRow, onClusterEnd);
}

}  // namespace clustfit::workers
