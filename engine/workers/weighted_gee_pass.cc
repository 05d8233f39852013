// The GEE update and covariance passes of a fit weighted for dropout. A row adds
// e_k = c r t / s and D_k = (dmu/deta / s) t x to its cluster (observation weights c; subject
// weights: sqrt(c) on both), s = sqrt(V), t = sqrt(w); a missed visit has r = 0. The close is
// the GEE pass's (foldCluster): f D'R_i^-1 D to H, f l to U and f l l' to M, l = D'R_i^-1 e. The
// covariance pass adds the dropout score of the cluster, S = sum over its risk-set rows of x_m (r_m
// - P_m) with P_m the logistic fitted value, to I = sum f S S' and C = sum f l S'.
#include <cmath>
#include <cstring>

#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/dropout_passes.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/packed_updates_internal.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;

constexpr int32_t kFailedPass = -1;

// The buffers of S, I and C in one block from the work pool.
bool ensureDropoutBuffers(WorkerSlot* slot, int32_t p, int32_t q) {
  WorkerAccumulators* acc = slot->accumulators;
  const int64_t needed = q + linalg::packed_size(q) + static_cast<int64_t>(p) * q;
  if (acc->missScore == nullptr || acc->missCapacity < needed) {
    if (acc->missScore != nullptr) host::freeBlock(slot->workPool, acc->missScore);
    acc->missScore = host::allocateArray<double>(slot->workPool, needed > 0 ? needed : 1);
    acc->missCapacity = acc->missScore != nullptr ? needed : 0;
    if (acc->missScore == nullptr) return false;
  }
  acc->missInformation = acc->missScore + q;
  acc->missCross = acc->missInformation + linalg::packed_size(q);
  zero(acc->missScore, needed);
  return true;
}

// S += x_m (r_m - P_m) for a risk-set row (raw row cells).
void addDropoutScore(const core::DropoutInputs& dropout, const double* raw, double* s) {
  if (int32Cell(raw + dropout.colRiskFlag) != 0) return;
  const double* x = raw + dropout.colMissDesign;
  double eta = 0.0;
  for (int32_t j = 0; j < dropout.q; ++j) eta += dropout.gamma[j] * x[dropout.gammaColumns[j]];
  const double p = 1.0 / (1.0 + std::exp(-eta));
  const double residual = raw[dropout.colMissResponse] - p;
  for (int32_t j = 0; j < dropout.q; ++j) s[j] += x[dropout.gammaColumns[j]] * residual;
}

// I += f S S', C += f l S', S = 0.
void closeDropoutScore(const GeeInputs& in,
                       const core::DropoutInputs& dropout,
                       WorkerAccumulators* acc,
                       double f) {
  const int32_t q = dropout.q;
  double* s = acc->missScore;
  packedOuterAll(acc->missInformation, s, s, q, f);
  const double* l = acc->clusterScore;
  for (int32_t j = 0; j < in.p; ++j) {
    double* row = acc->missCross + static_cast<int64_t>(j) * q;
    for (int32_t m = 0; m < q; ++m) row[m] += f * l[j] * s[m];
  }
  zero(s, q);
}

template <bool WithDropoutScore>
int32_t weightedPass(WorkerSlot* slot) {
  const GeeInputs in = geeInputs(slot);
  const core::DropoutInputs& dropout = slot->taskInputs.dropout;
  if (in.spec->multinomial || slot->ipWeights == nullptr) return kFailedPass;
  if (!ensureGeeBuffers(slot, in.d, in.p)) return CLUSTMSG_NOMEMORY;
  WorkerAccumulators* acc = slot->accumulators;
  if (WithDropoutScore && !ensureDropoutBuffers(slot, in.p, dropout.q)) return CLUSTMSG_NOMEMORY;
  zero(acc->score, in.p);
  zero(acc->information, linalg::packed_size(in.p));
  zero(acc->meat, linalg::packed_size(in.p));
  acc->factoredCount = -1;
  if (in.corrType != CLUSTFIT_CORR_INDEPENDENT && in.correlation == nullptr) return kFailedPass;
  const bool subjectLevel = dropout.weighting == 2;
  const families::FamilyOps& ops = in.spec->ops;
  const double* weights = slot->ipWeights;
  double* x = slot->rowView->scratch;
  int32_t k = 0;
  double f = 1.0;
  int64_t row = -1;
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    ++row;
    if (row >= slot->ipWeightCount) return kFailedPass;
    if (opens) f = *view.frequency;
    if constexpr (WithDropoutScore) {
      addDropoutScore(dropout, reinterpret_cast<const double*>(slot->currentRow), acc->missScore);
    }
    const bool missed = int32Cell(view.missingResponse) != 0;
    const double c = weights[row];
    if ((subjectLevel && missed) || isMissing(c)) return 0;
    const double w = *view.weight;
    if (isMissing(w) || isMissing(*view.frequency) || !(w > 0.0)) return 0;
    const double eta = linearPredictor(view, in.active, in.p, in.beta, x);
    if (isMissing(eta)) return 0;
    const double mu = ops.invLinkFn(eta);
    if (isMissing(mu)) return CLUSTMSG_ERROR_INVLINK_MU;
    const double root = subjectLevel ? std::sqrt(c) : 1.0;
    double r = missed ? 0.0 : *view.response - mu;
    r = c == 0.0 ? 0.0 : r * (subjectLevel ? root : c);
    double k1 = in.negBinK / w;
    if (subjectLevel && c > 0.0) k1 /= c;
    double variance = 0.0;
    if (!geeVariance(in, mu, k1, &variance)) return CLUSTMSG_ERROR_VARIANCE;
    const double s = variance > 0.0 ? std::sqrt(variance) : 0.0;
    const double t = std::sqrt(w);
    double a = 0.0;
    double ek = 0.0;
    if (s >= kSmallestDeviation) {
      a = ops.dMuDEta(mu) / s;
      if (subjectLevel) a *= root;
      ek = r * t / s;
    }
    const int32_t position = rowPosition(view);
    if (k >= in.d || position < 0 || position >= in.d) return kFailedPass;
    acc->clusterPositions[k] = position;
    acc->clusterResiduals[k] = ek;
    double* designRow = acc->clusterDesign + static_cast<int64_t>(k) * in.p;
    const double at = a * t;
    for (int32_t j = 0; j < in.p; ++j) designRow[j] = at * x[j];
    ++k;
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    const int32_t n = k;
    k = 0;
    if (n > 0) {
      if (in.corrType == CLUSTFIT_CORR_INDEPENDENT) {
        foldCluster<true>(in, acc, n, f);
      } else {
        foldCluster<false>(in, acc, n, f);
      }
    } else {
      zero(acc->clusterScore, in.p);
    }
    if constexpr (WithDropoutScore) closeDropoutScore(in, dropout, acc, f);
    return 0;
  };
  return forEachClusterRow(slot, onRow, onClusterEnd);
}

}  // namespace

int32_t weightedGeeUpdatePass(WorkerSlot* slot) { return weightedPass<false>(slot); }

int32_t dropoutCovariancePass(WorkerSlot* slot) { return weightedPass<true>(slot); }

}  // namespace clustfit::workers
