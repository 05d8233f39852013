// The three passes share the row step (a row's indicators with F, z, sqrt(w) F' (e_i, x) and
// sqrt(w)(z - F)) and differ at the cluster close. The indicators of the open cluster sit in the
// slot's GEE and log odds ratio buffers, one entry per indicator: F in clusterMeans, z in
// clusterResponses, the row within the cluster in clusterPositions, D in clusterDesign, the
// residual in clusterResiduals and (covariance pass) F' (e_i, x) in clusterSlopes. The pair
// algebra is that of binary alternating logistic regressions with the indicators as responses.
#include "engine/workers/cumulative_odds_ratio_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host/message_codes.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/cumulative_links_internal.h"
#include "engine/workers/factored_solve_internal.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/log_odds_ratio.h"
#include "engine/workers/packed_updates_internal.h"
#include "engine/workers/row_pass.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;

constexpr int32_t kFailedPass = -1;
constexpr double kSmallestValue = 1.491668147e-154;  // sqrt of the smallest normal double

enum class Pass { kUpdate, kAlpha, kCovariance };

// The model's inputs, the cluster sizes and the log odds ratio; every cumulative pass reads them.
struct Inputs : MultinomialInputs {
  int32_t rows;    // largest cluster size
  int32_t h;       // largest indicator count
  bool oddsRatio;  // false: independence between rows
  double alpha;
};

Inputs inputsOf(const WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  Inputs in{};
  static_cast<MultinomialInputs&>(in) = multinomialInputs(slot);
  in.rows = std::max(task.corrDim, 1);
  in.h = in.rows * (in.levels - 1);
  in.oddsRatio = task.corrType == CLUSTFIT_CORR_LOGOR && task.logOddsRatios != nullptr;
  in.alpha = in.oddsRatio ? task.logOddsRatios[0] : 0.0;
  return in;
}

double logistic(double t) {
  if (t < 0.0) {
    const double e = std::exp(t);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-t));
}

// The open cluster: its rows, its indicators and the weights of its first and last rows.
struct Cluster {
  int32_t rows = 0;
  int32_t count = 0;
  double frequency = 1.0;
  double weight = 1.0;
};

// The level index of a usable row, or -1.
int32_t levelOf(const RowView& view, int32_t levels) {
  const double y = *view.response;
  if (!(y >= 0.0) || y >= levels || y != std::floor(y)) return -1;
  return static_cast<int32_t>(y);
}

// The row's indicators appended to the cluster; the row's log likelihood into likelihoodSum.
template <Pass P>
int32_t addRow(
    const Inputs& in, const RowView& view, double* x, WorkerAccumulators* acc, Cluster* c) {
  const int32_t y = levelOf(view, in.levels);
  if (y < 0 || !gatherColumns(view, in.active, in.m, x)) return 0;
  const double offset = *view.offset;
  if (isMissing(offset)) return 0;
  const int32_t top = in.levels - 1;
  double s = offset;
  for (int32_t j = 1; j < in.m; ++j) s += in.beta[top + j - 1] * x[j];
  if (c->rows >= in.rows) return kFailedPass;
  const int32_t row = c->rows++;
  const double w = *view.weight;
  c->weight = w;
  LogOddsRatioSums* sums = acc->logOddsRatio;
  if constexpr (P != Pass::kAlpha) {
    const double upper = y < top ? cumulativeValues(in.link, s + in.beta[y]).f : 1.0;
    const double lower = y > 0 ? cumulativeValues(in.link, s + in.beta[y - 1]).f : 0.0;
    if (!isMissing(acc->likelihoodSum)) {
      acc->likelihoodSum =
          isMissing(upper) || isMissing(lower)
              ? missingValue()
              : acc->likelihoodSum +
                    *view.frequency * w * tangentLogOf(upper - lower, in.e, in.logE).value;
    }
  }
  const double t = std::sqrt(w);
  double previous = 0.0;
  for (int32_t i = 0; i < top; ++i) {
    const CumulativeValues v = cumulativeValues(in.link, s + in.beta[i]);
    if (isMissing(v.f) || v.f < in.e || v.f > 1.0 - in.e || (i > 0 && v.f <= previous)) break;
    previous = v.f;
    const int32_t n = c->count++;
    const double z = y <= i ? 1.0 : 0.0;
    sums->clusterMeans[n] = v.f;
    sums->clusterResponses[n] = z;
    acc->clusterPositions[n] = row;
    if constexpr (P == Pass::kAlpha) continue;
    acc->clusterResiduals[n] = t * (z - v.f);
    double* d = acc->clusterDesign + static_cast<int64_t>(n) * in.k;
    for (int32_t j = 0; j < top; ++j) d[j] = j == i ? t * v.d1 : 0.0;
    for (int32_t j = 1; j < in.m; ++j) d[top + j - 1] = t * v.d1 * x[j];
    if constexpr (P == Pass::kCovariance) {
      double* u = sums->clusterSlopes + static_cast<int64_t>(n) * in.k;
      for (int32_t j = 0; j < in.k; ++j) u[j] = d[j] / t;
    }
  }
  return 0;
}

// V of the cluster's indicators (packed order n) into clusterCorrelation.
int32_t buildCovariance(const Inputs& in, WorkerAccumulators* acc, int32_t n) {
  const double* f = acc->logOddsRatio->clusterMeans;
  const int32_t* row = acc->clusterPositions;
  double* v = acc->clusterCorrelation;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double value = 0.0;
      if (row[i] == row[j]) {
        value = f[j] * (1.0 - f[i]);
      } else if (in.oddsRatio) {
        PairProbability pair{};
        // A vanishing chance of two zero indicators still leaves a usable joint probability.
        const int32_t status = jointSuccess(f[j], f[i], in.alpha, &pair);
        if (status == kPairFailed) return kFailedPass;
        value = pair.joint - f[j] * f[i];
      }
      v[linalg::packed_index(i, j)] = value;
    }
  }
  return 0;
}

// Factors V and adds f D'V^-1 D to the information; l = D'V^-1 r into clusterScore, zero when V
// cannot be factored (the cluster then adds nothing).
void addClusterInformation(const Inputs& in, WorkerAccumulators* acc, int32_t n, double f) {
  const int32_t k = in.k;
  double* l = acc->clusterScore;
  zero(l, k);
  if (linalg::bk_factor(n, in.singular, nullptr, acc->clusterCorrelation, acc->pivotIndices) > 0) {
    return;
  }
  const int64_t stride = k + 1;
  double* solved = acc->clusterSolved;
  for (int32_t r = 0; r < n; ++r) {
    double* b = solved + r * stride;
    std::memcpy(b, acc->clusterDesign + static_cast<int64_t>(r) * k, sizeof(double) * k);
    b[k] = acc->clusterResiduals[r];
  }
  solveFactoredRows(n, k + 1, acc->clusterCorrelation, solved, acc->pivotIndices);
  for (int32_t r = 0; r < n; ++r) {
    const double* d = acc->clusterDesign + static_cast<int64_t>(r) * k;
    const double* b = solved + r * stride;
    packedOuterAll(acc->information, d, b, k, f);
    for (int32_t j = 0; j < k; ++j) l[j] += d[j] * b[k];
  }
}

// The conditional logistic regression of indicator s on a later row's indicator t.
struct IndicatorPair {
  PairProbability pair;
  ConditionalLogit logit;
  double slope;  // d o / d log(Delta / K): 1, or Delta / (K e) on the tangent
  double v;      // d (o + alpha z_t) / d alpha
};

// False when the pair has no conditional odds (K Delta zero) or its odds ratio overflows.
bool evaluatePair(const Inputs& in, double fs, double ft, double zt, IndicatorPair* out) {
  if (jointSuccess(fs, ft, in.alpha, &out->pair) == kPairFailed) return false;
  ConditionalLogit& logit = out->logit;
  logit.delta = fs - out->pair.joint;
  logit.l = out->pair.k * logit.delta;
  if (!(std::fabs(out->pair.k) >= kSmallestValue) || !(std::fabs(logit.l) >= kSmallestValue)) {
    return false;
  }
  const double ratio = logit.delta / out->pair.k;
  double offset = 0.0;
  if (ratio > in.e) {
    offset = std::log(ratio);
    out->slope = 1.0;
  } else {
    // The tangent of the logarithm keeps a vanishing odds finite; its derivatives follow it.
    offset = in.logE + (ratio - in.e) / in.e;
    out->slope = ratio / in.e;
  }
  logit.m = logistic(offset + in.alpha * zt);
  const double one = 1.0;
  double v = 0.0;
  logitAlphaGradient(out->pair, logit, fs, ft, zt, &one, 1, &v);
  out->v = zt + out->slope * (v - zt);
  return true;
}

// Every indicator s of a row against every indicator t of a later row.
template <typename OnPair>
int32_t forEachLaterPair(const WorkerAccumulators* acc, int32_t n, OnPair&& onPair) {
  const int32_t* row = acc->clusterPositions;
  for (int32_t t = 0; t < n; ++t) {
    for (int32_t s = 0; s < t && row[s] < row[t]; ++s) {
      if (const int32_t status = onPair(s, t); status != 0) return status;
    }
  }
  return 0;
}

int32_t closeAlpha(const Inputs& in, WorkerAccumulators* acc, int32_t n, double a) {
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const double* f = sums->clusterMeans;
  const double* z = sums->clusterResponses;
  return forEachLaterPair(acc, n, [&](int32_t s, int32_t t) -> int32_t {
    IndicatorPair p{};
    if (!evaluatePair(in, f[s], f[t], z[t], &p)) return 0;
    const double m = p.logit.m;
    sums->alphaScore[0] += a * (z[s] - m) * p.v;
    sums->alphaInformation[0] += a * m * (1.0 - m) * p.v * p.v;
    return 0;
  });
}

int32_t closeCovariance(const Inputs& in, WorkerAccumulators* acc, int32_t n, const Cluster& c) {
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const double* f = sums->clusterMeans;
  const double* z = sums->clusterResponses;
  const int32_t k = in.k;
  const double fw = c.frequency * c.weight;
  double clusterAlpha = 0.0;
  if (in.oddsRatio) {
    const int32_t status = forEachLaterPair(acc, n, [&](int32_t s, int32_t t) -> int32_t {
      IndicatorPair p{};
      if (!evaluatePair(in, f[s], f[t], z[t], &p)) return CLUSTMSG_ERROR_LOGOR_ZERODENO;
      const double m = p.logit.m;
      const double residual = z[s] - m;
      clusterAlpha += c.weight * residual * p.v;
      sums->alphaScore[0] += fw * residual * p.v;
      const double weight = fw * m * (1.0 - m);
      sums->alphaInformation[0] += weight * p.v * p.v;
      const double* us = sums->clusterSlopes + static_cast<int64_t>(s) * k;
      const double* ut = sums->clusterSlopes + static_cast<int64_t>(t) * k;
      for (int32_t i = 0; i < k; ++i) {
        if (us[i] == 0.0 && ut[i] == 0.0) continue;
        const double joint = jointBetaDerivative(p.pair, f[s], f[t], us[i], ut[i]);
        const double dOffset = p.slope * offsetBetaDerivative(p.logit, f[t], us[i], ut[i], joint);
        sums->alphaBetaCross[i] += weight * p.v * dOffset;
      }
      return 0;
    });
    if (status != 0) return status;
  }
  if (const int32_t status = buildCovariance(in, acc, n); status != 0) return status;
  addClusterInformation(in, acc, n, c.frequency);
  const double* l = acc->clusterScore;
  for (int32_t j = 0; j < k; ++j) acc->score[j] += c.frequency * l[j];
  packedOuterAll(acc->meat, l, l, k, c.frequency);
  double* v = sums->jointScore;
  std::memcpy(v, l, sizeof(double) * static_cast<size_t>(k));
  v[k] = clusterAlpha;
  packedOuterAll(sums->jointMeat, v, v, k + 1, c.frequency);
  return 0;
}

template <Pass P>
int32_t runPass(WorkerSlot* slot) {
  const Inputs in = inputsOf(slot);
  if (in.levels < 3 || in.beta == nullptr ||
      slot->taskInputs.spec->multinomialInfo.generalizedLogit) {
    return kFailedPass;
  }
  if ((P != Pass::kUpdate && !in.oddsRatio) || !ensureGeeBuffers(slot, in.h, in.k) ||
      !ensureLogOddsRatioSums(slot, in.h, in.k, 1)) {
    return P != Pass::kUpdate && !in.oddsRatio ? kFailedPass : CLUSTMSG_NOMEMORY;
  }
  WorkerAccumulators* acc = slot->accumulators;
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const int64_t packed = linalg::packed_size(in.k);
  zero(acc->score, in.k);
  zero(acc->information, packed);
  zero(acc->meat, packed);
  zero(sums->alphaScore, 1);
  zero(sums->alphaInformation, 1);
  zero(sums->alphaBetaCross, in.k);
  zero(sums->jointMeat, linalg::packed_size(in.k + 1));
  acc->likelihoodSum = 0.0;
  acc->factoredCount = -1;
  double* x = slot->rowView->scratch;
  Cluster cluster;
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    if (opens) cluster.frequency = *view.frequency;
    if (!usableRow(view)) return 0;
    return addRow<P>(in, view, x, acc, &cluster);
  };
  auto onClusterEnd = [&]() -> int32_t {
    const int32_t n = cluster.count;
    const Cluster closed = cluster;
    cluster.rows = 0;
    cluster.count = 0;
    if (n == 0) return 0;
    if constexpr (P == Pass::kAlpha) {
      return closeAlpha(in, acc, n, closed.frequency * closed.weight);
    } else if constexpr (P == Pass::kUpdate) {
      if (const int32_t status = buildCovariance(in, acc, n); status != 0) return status;
      addClusterInformation(in, acc, n, closed.frequency);
      const double* l = acc->clusterScore;
      for (int32_t j = 0; j < in.k; ++j) acc->score[j] += closed.frequency * l[j];
      packedOuterAll(acc->meat, l, l, in.k, closed.frequency);
      return 0;
    } else {
      return closeCovariance(in, acc, n, closed);
    }
  };
  return forEachClusterRow(slot, onRow, onClusterEnd);
}

}  // namespace

int32_t cumulativeGeeUpdatePass(WorkerSlot* slot) { return runPass<Pass::kUpdate>(slot); }

int32_t cumulativeOddsRatioUpdatePass(WorkerSlot* slot) { return runPass<Pass::kAlpha>(slot); }

int32_t cumulativeOddsRatioCovariancePass(WorkerSlot* slot) {
  return runPass<Pass::kCovariance>(slot);
}

}  // namespace clustfit::workers
