// The GEE update, independence-information and covariance passes. A row adds e_k = r t / s and D_k
// = (dmu/deta / s) t x (s = sqrt(V), t = sqrt(w), times sqrt(n) for events/trials) to the open
// cluster; the close solves R_i against [D e] with the Bunch-Kaufman factors of R_i (reused while
// clusters keep the same positions; skipped under independence, R_i = I) and adds f D'R_i^-1 D to
// H, f l to U and f l l' to M, l = D'R_i^-1 e. The frequency of the cluster's first row enters each
// sum once. With a small-sample correction the covariance pass also adds f l* l*' to M*, l* the
// cluster's score from leverage-corrected residuals (leverage_correction_internal.h).
#include <cmath>
#include <cstring>

#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/alr_passes.h"
#include "engine/workers/cumulative_odds_ratio_passes.h"
#include "engine/workers/dropout_passes.h"
#include "engine/workers/factored_solve_internal.h"
#include "engine/workers/gee_passes.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/kept_means_internal.h"
#include "engine/workers/leverage_correction_internal.h"
#include "engine/workers/link_kinds_internal.h"
#include "engine/workers/packed_updates_internal.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {

void factorClusterCorrelation(const GeeInputs& in, WorkerAccumulators* acc, int32_t n) {
  const int32_t* pos = acc->clusterPositions;
  if (n == acc->factoredCount &&
      std::memcmp(pos, acc->factoredPositions, sizeof(int32_t) * static_cast<size_t>(n)) == 0) {
    return;
  }
  double* ri = acc->clusterCorrelation;
  for (int32_t b = 0; b < n; ++b) {
    for (int32_t a = 0; a <= b; ++a) {
      ri[linalg::packed_index(a, b)] = in.correlation[linalg::packed_index(pos[a], pos[b])];
    }
  }
  // A numerically singular R_i leaves finite factors or traps; the count is not needed.
  linalg::bk_factor(n, in.singular, nullptr, ri, acc->pivotIndices);
  std::memcpy(acc->factoredPositions, pos, sizeof(int32_t) * static_cast<size_t>(n));
  acc->factoredCount = n;
}

namespace {

// foldCluster for kWidth active parameters, or in.p of them when kWidth is 0: the few
// parameters of a common model get loops of a fixed length, which the compiler unrolls, with
// the same operations in the same order.
template <bool Independence, int32_t kWidth>
void foldClusterOf(const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f) {
  const int32_t p = kWidth > 0 ? kWidth : in.p;
  const double* e = acc->clusterResiduals;
  const double* design = acc->clusterDesign;
  const double* solved = design;
  const double* solvedResiduals = e;
  int64_t stride = p;
  int64_t residualStride = 1;
  if constexpr (!Independence) {
    // R_i^-1 D and R_i^-1 e in one solve: the residual is the last column of each row.
    stride = p + 1;
    residualStride = stride;
    double* s = acc->clusterSolved;
    for (int32_t r = 0; r < n; ++r) {
      double* row = s + r * stride;
      std::memcpy(row, design + static_cast<int64_t>(r) * p, sizeof(double) * p);
      row[p] = e[r];
    }
    factorClusterCorrelation(in, acc, n);
    solveFactoredRows(n, p + 1, acc->clusterCorrelation, s, acc->pivotIndices);
    solved = s;
    solvedResiduals = s + p;
  }
  // H(j, m) += f sum_r D(r, j) (R_i^-1 D)(r, m), m <= j, one row of the cluster at a time.
  double* h = acc->information;
  for (int32_t r = 0; r < n; ++r) {
    const double* dr = design + static_cast<int64_t>(r) * p;
    const double* sr = solved + r * stride;
    if (packedOuterSkippable(h, dr, sr, p, f)) continue;
    double* row = h;
    for (int32_t j = 0; j < p; ++j) {
      const double fd = f * dr[j];
      if (fd != 0.0) {
        for (int32_t m = 0; m <= j; ++m) row[m] += fd * sr[m];
      }
      row += j + 1;
    }
  }
  // l = D' R_i^-1 e, then U += f l and M += (f l) l'.
  double* l = acc->clusterScore;
  for (int32_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (int32_t r = 0; r < n; ++r) {
      sum += design[static_cast<int64_t>(r) * p + j] * solvedResiduals[r * residualStride];
    }
    l[j] = sum;
  }
  double* u = acc->score;
  for (int32_t j = 0; j < p; ++j) u[j] = f * l[j] + u[j];
  packedOuterAll(acc->meat, l, l, p, f);
}

}  // namespace

template <bool Independence>
void foldCluster(const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f) {
  switch (in.p) {
    case 1:
      return foldClusterOf<Independence, 1>(in, acc, n, f);
    case 2:
      return foldClusterOf<Independence, 2>(in, acc, n, f);
    case 3:
      return foldClusterOf<Independence, 3>(in, acc, n, f);
    case 4:
      return foldClusterOf<Independence, 4>(in, acc, n, f);
    case 5:
      return foldClusterOf<Independence, 5>(in, acc, n, f);
    case 6:
      return foldClusterOf<Independence, 6>(in, acc, n, f);
    case 7:
      return foldClusterOf<Independence, 7>(in, acc, n, f);
    case 8:
      return foldClusterOf<Independence, 8>(in, acc, n, f);
    default:
      return foldClusterOf<Independence, 0>(in, acc, n, f);
  }
}

template void foldCluster<true>(const GeeInputs&, WorkerAccumulators*, int32_t, double);
template void foldCluster<false>(const GeeInputs&, WorkerAccumulators*, int32_t, double);

namespace {

using core::RowView;
using core::WorkerSlot;
using workers::WorkerAccumulators;

constexpr int32_t kFailedPass = -1;

// R_i over the cluster's positions, factored, unless the last factored cluster had the same
// positions (R does not change during a pass).
// Adds the cluster's corrected score to M*, or counts it as one that cannot be corrected.
void correctCluster(
    const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f, int64_t subject) {
  const LeverageInputs leverage{in.sandwich,
                                in.p,
                                in.leverageFactor,
                                in.corrType == CLUSTFIT_CORR_INDEPENDENT ? nullptr : in.correlation,
                                in.singular};
  if (addCorrectedCluster(leverage, acc, n, f)) return;
  ++acc->uncorrectableClusters;
  if (acc->uncorrectableSubject < 0 || subject < acc->uncorrectableSubject) {
    acc->uncorrectableSubject = subject;
  }
}

// Closes a cluster of n >= 1 rows with frequency f.
template <bool Independence>
void closeCluster(
    const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f, int64_t subject) {
  foldCluster<Independence>(in, acc, n, f);
  if (in.sandwich != 0) correctCluster(in, acc, n, f, subject);
  // The next cluster writes every residual, design row and position it reads: nothing to clear.
}

template <bool Independence, bool Likelihood, LinkKind Kind>
int32_t scorePass(WorkerSlot* slot, const GeeInputs& in, WorkerAccumulators* acc) {
  const int32_t p = in.p;
  const int32_t d = in.d;
  const families::FamilyOps& ops = in.spec->ops;
  double* x = slot->rowView->scratch;
  int32_t k = 0;
  double f = 1.0;
  int64_t subject = -1;
  KeptMeans kept(slot, in);
  int64_t rowIndex = -1;
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    ++rowIndex;
    if (opens) {
      f = *view.frequency;
      subject = rowSubject(view);
    }
    double n = 1.0;
    double mu = 0.0;
    int32_t status = 0;
    if (!kept.rowMean<Kind>(view, rowIndex, in, x, /*cells=*/true, &n, &mu, &status)) return status;
    const double w = *view.weight;
    const double y = *view.response;
    double r = y - mu;
    if (in.trials) {
      if (n > 0.0) {
        r = y / n - mu;
      } else {
        r = 0.0;
        n = 0.0;
      }
    }
    double variance = 0.0;
    if (!geeVariance(in, mu, in.negBinK / w, &variance)) return CLUSTMSG_ERROR_VARIANCE;
    const double s = variance > 0.0 ? std::sqrt(variance) : 0.0;
    const double t = in.trials ? std::sqrt(w) * std::sqrt(n) : std::sqrt(w);
    double a = 0.0;
    double ek = 0.0;
    if (s >= kSmallestDeviation) {
      a = Link<Kind>::dMuDEta(ops, mu) / s;
      ek = r * t / s;
    }
    const int32_t position = rowPosition(view);
    if (k >= d || position < 0 || position >= d) return kFailedPass;
    acc->clusterPositions[k] = position;
    acc->clusterResiduals[k] = ek;
    double* row = acc->clusterDesign + static_cast<int64_t>(k) * p;
    const double at = a * t;
    for (int32_t j = 0; j < p; ++j) row[j] = at * x[j];
    if constexpr (Likelihood) {
      if (!isMissing(acc->likelihoodSum)) {
        const double yy = in.trials ? (n > 0.0 ? y / n : 0.0) : y;
        const double term = ops.logLikKernel(yy, mu, in.negBinK);
        acc->likelihoodSum = isMissing(term) ? missingValue() : acc->likelihoodSum + f * w * term;
      }
    }
    ++k;
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    const int32_t n = k;
    k = 0;
    if (n > 0) closeCluster<Independence>(in, acc, n, f, subject);
    return 0;
  };
  const int32_t status = forEachClusterRow(slot, onRow, onClusterEnd);
  kept.finish(in, rowIndex + 1, status);
  return status;
}

int32_t runScorePass(WorkerSlot* slot, TaskCode code) {
  GeeInputs in = geeInputs(slot);
  if (code == TaskCode::kIndependenceInformation) in.corrType = CLUSTFIT_CORR_INDEPENDENT;
  if (in.spec->multinomial) {
    if (code == TaskCode::kGeeUpdate) return cumulativeGeeUpdatePass(slot);
    if (code == TaskCode::kCovariance) return cumulativeOddsRatioCovariancePass(slot);
    return kFailedPass;
  }
  if (in.corrType == CLUSTFIT_CORR_LOGOR) {
    return code == TaskCode::kCovariance ? alrCovariancePass(slot) : alrScorePass(slot);
  }
  if (code != TaskCode::kCovariance || in.leverageFactor == nullptr) in.sandwich = 0;
  if (!ensureGeeBuffers(slot, in.d, in.p)) return CLUSTMSG_NOMEMORY;
  WorkerAccumulators* acc = slot->accumulators;
  if (in.sandwich != 0) {
    if (!ensureLeverageBuffers(slot, in.d, in.p)) return CLUSTMSG_NOMEMORY;
    zero(acc->correctedMeat, linalg::packed_size(in.p));
    acc->uncorrectableClusters = 0;
    acc->uncorrectableSubject = -1;
  }
  const int64_t packedP = linalg::packed_size(in.p);
  zero(acc->score, in.p);
  zero(acc->information, packedP);
  zero(acc->meat, packedP);
  zero(acc->clusterResiduals, in.d);
  zero(acc->clusterDesign, static_cast<int64_t>(in.d) * in.p);
  zero(acc->clusterScore, in.p);
  for (int32_t j = 0; j < in.d; ++j) acc->clusterPositions[j] = 0;
  acc->likelihoodSum = 0.0;
  acc->factoredCount = -1;
  const bool independence = in.corrType == CLUSTFIT_CORR_INDEPENDENT;
  if (!independence && in.correlation == nullptr) return kFailedPass;
  return withLinkKind(*in.spec, [&](auto kind) {
    constexpr LinkKind kKind = decltype(kind)::value;
    if (code == TaskCode::kIndependenceInformation) {
      return scorePass<true, true, kKind>(slot, in, acc);
    }
    return independence ? scorePass<true, false, kKind>(slot, in, acc)
                        : scorePass<false, false, kKind>(slot, in, acc);
  });
}

}  // namespace

int32_t geeUpdatePass(WorkerSlot* slot) {
  if (slot->taskInputs.dropout.weighting != 0) return weightedGeeUpdatePass(slot);
  return runScorePass(slot, TaskCode::kGeeUpdate);
}

int32_t independenceInformationPass(WorkerSlot* slot) {
  return runScorePass(slot, TaskCode::kIndependenceInformation);
}

int32_t covariancePass(WorkerSlot* slot) { return runScorePass(slot, TaskCode::kCovariance); }

}  // namespace clustfit::workers
