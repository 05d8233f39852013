// The three passes of alternating logistic regressions share the row step (the mean, the
// standardized residual and derivative row of the GEE passes, plus y, mu, the pair-grouping level
// and (d mu / d eta) x) and differ at the cluster close. A row adds e = r t / s and D = (dmu/deta /
// s) t x as in the GEE passes; the cluster correlation comes from the joint success
// probabilities of its pairs, so it is built and factored for every cluster. The cluster weight
// A = f w takes f from the cluster's first row and w from its last.
#include "engine/workers/alr_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host/message_codes.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/factored_solve_internal.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/link_kinds_internal.h"
#include "engine/workers/log_odds_ratio.h"
#include "engine/workers/packed_updates_internal.h"
#include "engine/workers/pair_design.h"
#include "engine/workers/row_pass.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;

constexpr int32_t kFailedPass = -1;
// A cluster of the covariance pass whose pairs cannot be evaluated.
constexpr int32_t kCovarianceFailure = 2;

enum class AlrPass { kAlphaUpdate, kScore, kCovariance };

// The user's pair design rows (structures 4 and 5).
struct PairRows {
  const double* rows;  // none for the other structures
  const double* end;
  int64_t stride;     // cells per row
  int64_t blockSize;  // cells of the d(d - 1)/2 rows of one block
  int32_t positions;  // d
};

struct AlrInputs {
  GeeInputs gee;
  PairDesignInputs design;
  PairRows pairRows;
  const double* alpha;
  int32_t q;
};

AlrInputs alrInputs(const WorkerSlot* slot) {
  const core::TaskInputs& task = slot->taskInputs;
  AlrInputs in{};
  in.gee = geeInputs(slot);
  in.q = task.corrParam;
  in.alpha = task.logOddsRatios;
  in.design = PairDesignInputs{task.logorType, task.corrParam, task.corrDim, task.pairLevels};
  if (userPairStructure(task.logorType) && task.pairRows != nullptr) {
    const int64_t d = task.corrDim;
    in.pairRows.rows = task.pairRows;
    in.pairRows.stride = task.pairRowDoubles;
    in.pairRows.end = task.pairRows + task.pairRowCount * in.pairRows.stride;
    in.pairRows.blockSize = d * (d - 1) / 2 * in.pairRows.stride;
    in.pairRows.positions = task.corrDim;
  }
  return in;
}

// A subject level kept in a whole row cell.
int64_t int64Cell(const double* cell) {
  if (cell == nullptr) return 0;
  int64_t value = 0;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

bool usesPairRows(const AlrInputs& in) { return userPairStructure(in.design.structure); }

// psi of the last log odds ratio asked for, evaluated again only when eta changes: once per pass
// under one common ratio, and at each change of the pair's component otherwise.
class OddsRatioCache {
 public:
  // psi of eta, or none when it overflows.
  const OddsRatio* at(double eta) {
    uint64_t bits = 0;
    std::memcpy(&bits, &eta, sizeof bits);
    if (!held_ || bits != bits_) {
      held_ = oddsRatio(eta, &ratio_) == 0;
      bits_ = bits;
    }
    return held_ ? &ratio_ : nullptr;
  }

 private:
  OddsRatio ratio_{};
  uint64_t bits_ = 0;
  bool held_ = false;
};

// The pair cursor of structure 5 at the start of a pass: the block of the worker's first
// cluster, whose ordinal the fit thread set from the worker's first row.
void placePairCursor(const AlrInputs& in, WorkerSlot* slot) {
  if (in.design.structure != static_cast<int32_t>(PairStructure::kClusterPairs)) {
    slot->pairCursor = in.pairRows.rows;
    return;
  }
  const int64_t ordinal = slot->firstClusterOrdinal;
  const int64_t blocks =
      in.pairRows.blockSize > 0 ? (in.pairRows.end - in.pairRows.rows) / in.pairRows.blockSize : 0;
  slot->pairCursor =
      in.pairRows.rows + std::min(std::max<int64_t>(ordinal, 0), blocks) * in.pairRows.blockSize;
}

// Structure 5, on opening the cluster of subject level `subject`: the cursor moves on by whole
// blocks to that subject's block, which every pass of the cluster then reads, so the three
// passes see the same design for the same pair however they pass over single-row clusters or
// unoccupied positions. A cluster without its block fails the pass.
int32_t movePairCursor(const AlrInputs& in, WorkerSlot* slot, int64_t subject) {
  if (in.design.structure != static_cast<int32_t>(PairStructure::kClusterPairs) ||
      in.pairRows.blockSize <= 0) {
    return 0;
  }
  const double key = static_cast<double>(subject);
  const double* at = slot->pairCursor;
  while (at != nullptr && at < in.pairRows.end && at[0] < key) at += in.pairRows.blockSize;
  slot->pairCursor = at;
  if (at == nullptr || at >= in.pairRows.end || at[0] != key) return kFailedPass;
  return 0;
}

// The design and the log odds ratio of rows j and k of the open cluster. User designs come
// from the last q cells of the row of the position pair in the cursor's block.
double designLogOdds(const AlrInputs& in,
                     const WorkerSlot* slot,
                     const WorkerAccumulators* acc,
                     const LogOddsRatioSums* sums,
                     int32_t j,
                     int32_t k,
                     int32_t clusterGroup) {
  const int32_t a = acc->clusterPositions[j];
  const int32_t b = acc->clusterPositions[k];
  if (usesPairRows(in)) {
    const int32_t rank = a < b ? positionPairRank(a, b, in.pairRows.positions)
                               : positionPairRank(b, a, in.pairRows.positions);
    const double* row = slot->pairCursor + rank * in.pairRows.stride;
    std::memcpy(sums->pairDesign, row + in.pairRows.stride - in.q, sizeof(double) * in.q);
  } else {
    pairDesign(in.design,
               a,
               b,
               sums->clusterGroups[j],
               sums->clusterGroups[k],
               clusterGroup,
               sums->pairDesign);
  }
  double eta = 0.0;
  for (int32_t l = 0; l < in.q; ++l) eta += sums->pairDesign[l] * in.alpha[l];
  return eta;
}

// designLogOdds, short of its lookups for one common ratio, the design (1) of every pair, whose
// log odds ratio is alpha itself; this part is meant to inline into the pair loops.
inline double pairLogOdds(const AlrInputs& in,
                          const WorkerSlot* slot,
                          const WorkerAccumulators* acc,
                          const LogOddsRatioSums* sums,
                          int32_t j,
                          int32_t k,
                          int32_t clusterGroup) {
  if (in.design.structure == static_cast<int32_t>(PairStructure::kCommon) && in.q == 1) {
    sums->pairDesign[0] = 1.0;
    return in.alpha[0];
  }
  return designLogOdds(in, slot, acc, sums, j, k, clusterGroup);
}

// alphaInformation += c v v' (packed order q), the one entry of a single ratio without the
// dispatch of the general update; the same products either way.
inline void addAlphaInformation(double* information, const double* v, int32_t q, double c) {
  if (q == 1) {
    information[0] += (c * v[0]) * v[0];
    return;
  }
  packedOuterAll(information, v, v, q, c);
}

// Factors the cluster correlation (packed order n in clusterCorrelation), solves it against
// [D e] (clusterSolved, which the row step fills beside D) and adds f D'R^-1 D to H, f l to U
// and f l l' to M with l = D'R^-1 e (left in clusterScore).
void addClusterScore(const GeeInputs& in, WorkerAccumulators* acc, int32_t n, double f) {
  const int32_t p = in.p;
  const int64_t stride = p + 1;
  double* s = acc->clusterSolved;
  // A numerically singular R_i leaves finite factors or traps; the count is not needed.
  linalg::bk_factor(n, in.singular, nullptr, acc->clusterCorrelation, acc->pivotIndices);
  solveFactoredRows(n, p + 1, acc->clusterCorrelation, s, acc->pivotIndices);
  for (int32_t r = 0; r < n; ++r) {
    const double* dr = acc->clusterDesign + static_cast<int64_t>(r) * p;
    packedOuterAll(acc->information, dr, s + r * stride, p, f);
  }
  // l_j = sum_r D_rj (R^-1 e)_r, summed over r in order, a row of D at a time.
  double* l = acc->clusterScore;
  zero(l, p);
  for (int32_t r = 0; r < n; ++r) {
    const double* dr = acc->clusterDesign + static_cast<int64_t>(r) * p;
    const double solved = s[r * stride + p];
    for (int32_t j = 0; j < p; ++j) l[j] += dr[j] * solved;
  }
  for (int32_t j = 0; j < p; ++j) acc->score[j] += f * l[j];
  packedOuterAll(acc->meat, l, l, p, f);
}

// The alpha update close: every pair once, the earlier row given the later one.
int32_t closeAlphaUpdate(const AlrInputs& in,
                         const WorkerSlot* slot,
                         WorkerAccumulators* acc,
                         OddsRatioCache* ratios,
                         int32_t n,
                         double weight,
                         int32_t group) {
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const double* y = sums->clusterResponses;
  const double* mu = sums->clusterMeans;
  for (int32_t k = 1; k < n; ++k) {
    for (int32_t j = 0; j < k; ++j) {
      const double eta = pairLogOdds(in, slot, acc, sums, j, k, group);
      const OddsRatio* ratio = ratios->at(eta);
      PairProbability pair{};
      ConditionalLogit logit{};
      if (ratio == nullptr || jointSuccess(mu[j], mu[k], *ratio, &pair) != 0 ||
          conditionalProbability(pair, mu[j], eta, y[k], &logit) != 0) {
        return CLUSTMSG_ERROR_LOGOR_UPDATE;
      }
      logitAlphaGradient(pair, logit, mu[j], mu[k], y[k], sums->pairDesign, in.q, sums->gradient);
      const double r = weight * (y[j] - logit.m);
      const double c = weight * logit.m * (1.0 - logit.m);
      for (int32_t l = 0; l < in.q; ++l) sums->alphaScore[l] += r * sums->gradient[l];
      addAlphaInformation(sums->alphaInformation, sums->gradient, in.q, c);
    }
  }
  return 0;
}

// R_i of the open cluster (packed order n, row order) from the joint success probabilities.
int32_t buildClusterCorrelation(const AlrInputs& in,
                                const WorkerSlot* slot,
                                WorkerAccumulators* acc,
                                OddsRatioCache* ratios,
                                int32_t n,
                                int32_t group) {
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const double* mu = sums->clusterMeans;
  double* ri = acc->clusterCorrelation;
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t j = 0; j < k; ++j) {
      PairProbability pair{};
      const double eta = pairLogOdds(in, slot, acc, sums, j, k, group);
      const OddsRatio* ratio = ratios->at(eta);
      if (ratio == nullptr) return kFailedPass;
      const int32_t status = jointSuccess(mu[j], mu[k], *ratio, &pair);
      if (status == CLUSTMSG_ERROR_LOGOR_ZERODENO) return status;
      if (status != 0) return kFailedPass;
      ri[linalg::packed_index(k, j)] = pairCorrelation(pair, mu[j], mu[k]);
    }
    ri[linalg::packed_index(k, k)] = 1.0;
  }
  return 0;
}

// One direction of a pair in the covariance close: row a given row b, where slopeA and slopeB
// are d mu_jk / d mu_a and d mu_jk / d mu_b.
int32_t addPairDirection(const AlrInputs& in,
                         LogOddsRatioSums* sums,
                         const PairProbability& pair,
                         double eta,
                         int32_t a,
                         int32_t b,
                         double slopeA,
                         double slopeB,
                         double frequency,
                         double weight) {
  const double* y = sums->clusterResponses;
  const double* mu = sums->clusterMeans;
  const int32_t p = in.gee.p;
  ConditionalLogit logit{};
  if (conditionalProbability(pair, mu[a], eta, y[b], &logit) != 0) return kCovarianceFailure;
  double* v = sums->gradient;
  logitAlphaGradient(pair, logit, mu[a], mu[b], y[b], sums->pairDesign, in.q, v);
  const double big = frequency * weight;
  const double residual = y[a] - logit.m;
  const double c = big * logit.m * (1.0 - logit.m);
  for (int32_t l = 0; l < in.q; ++l) {
    sums->alphaScore[l] += big * residual * v[l];
    sums->clusterAlphaScore[l] += weight * residual * v[l];
  }
  addAlphaInformation(sums->alphaInformation, v, in.q, c);
  // d o / d beta_i = (u_b Delta - (mu_b - 1)(u_a - d mu_jk / d beta_i)) / L, linear in u_a, u_b.
  const double oneLess = 1.0 - mu[b];
  const double byA = oneLess * (1.0 - slopeA) / logit.l;
  const double byB = (logit.delta - oneLess * slopeB) / logit.l;
  const double* ua = sums->clusterSlopes + static_cast<int64_t>(a) * p;
  const double* ub = sums->clusterSlopes + static_cast<int64_t>(b) * p;
  for (int32_t l = 0; l < in.q; ++l) {
    const double cv = c * v[l];
    if (cv == 0.0) continue;
    double* cross = sums->alphaBetaCross + static_cast<int64_t>(l) * p;
    for (int32_t i = 0; i < p; ++i) cross[i] += cv * (byA * ua[i] + byB * ub[i]);
  }
  return 0;
}

// The covariance close: R_i, the alpha sums over both directions of every pair, the beta sums
// and the joint middle matrix.
int32_t closeCovariance(const AlrInputs& in,
                        const WorkerSlot* slot,
                        WorkerAccumulators* acc,
                        OddsRatioCache* ratios,
                        int32_t n,
                        double frequency,
                        double weight,
                        int32_t group) {
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const double* mu = sums->clusterMeans;
  const int32_t p = in.gee.p;
  zero(sums->clusterAlphaScore, in.q);
  double* ri = acc->clusterCorrelation;
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t j = 0; j < k; ++j) {
      PairProbability pair{};
      const double eta = pairLogOdds(in, slot, acc, sums, j, k, group);
      const OddsRatio* ratio = ratios->at(eta);
      if (ratio == nullptr || jointSuccess(mu[j], mu[k], *ratio, &pair) != 0) {
        return kCovarianceFailure;
      }
      ri[linalg::packed_index(k, j)] = pairCorrelation(pair, mu[j], mu[k]);
      const JointMarginSlopes slopes = jointMarginSlopes(pair, mu[j], mu[k]);
      if (const int32_t status = addPairDirection(
              in, sums, pair, eta, j, k, slopes.muJ, slopes.muK, frequency, weight);
          status != 0) {
        return status;
      }
      if (const int32_t status = addPairDirection(
              in, sums, pair, eta, k, j, slopes.muK, slopes.muJ, frequency, weight);
          status != 0) {
        return status;
      }
    }
    ri[linalg::packed_index(k, k)] = 1.0;
  }
  addClusterScore(in.gee, acc, n, frequency);
  double* v = sums->jointScore;
  std::memcpy(v, acc->clusterScore, sizeof(double) * static_cast<size_t>(p));
  std::memcpy(v + p, sums->clusterAlphaScore, sizeof(double) * static_cast<size_t>(in.q));
  packedOuterAll(sums->jointMeat, v, v, p + in.q, frequency);
  return 0;
}

template <AlrPass Pass, LinkKind Kind>
int32_t alrPass(WorkerSlot* slot) {
  const AlrInputs in = alrInputs(slot);
  const GeeInputs& gee = in.gee;
  WorkerAccumulators* acc = slot->accumulators;
  if (acc == nullptr || acc->logOddsRatio == nullptr || in.alpha == nullptr ||
      !(knownPairStructure(in.design.structure) ||
        (usesPairRows(in) && in.pairRows.rows != nullptr && in.pairRows.stride >= in.q))) {
    return kFailedPass;
  }
  LogOddsRatioSums* sums = acc->logOddsRatio;
  const int32_t p = gee.p;
  const int32_t d = gee.d;
  const int32_t q = in.q;
  if (sums->positions < d || sums->parameters < p || sums->ratios < q) return CLUSTMSG_NOMEMORY;
  zero(sums->alphaScore, q);
  zero(sums->alphaInformation, linalg::packed_size(q));
  zero(sums->alphaBetaCross, static_cast<int64_t>(q) * p);
  zero(sums->jointMeat, linalg::packed_size(p + q));
  zero(acc->score, p);
  zero(acc->information, linalg::packed_size(p));
  zero(acc->meat, linalg::packed_size(p));
  acc->likelihoodSum = 0.0;
  acc->factoredCount = -1;

  const families::FamilyOps& ops = gee.spec->ops;
  double* x = slot->rowView->scratch;
  int32_t k = 0;
  double f = 1.0;
  double w = 1.0;
  int32_t group = 0;
  OddsRatioCache ratios;
  if (usesPairRows(in)) placePairCursor(in, slot);
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    if (opens) {
      f = *view.frequency;
      if (const int32_t status = movePairCursor(in, slot, int64Cell(view.subjectKey));
          status != 0) {
        return status;
      }
    }
    if (!usableRow(view)) return 0;
    const double eta = linearPredictor(view, gee.active, p, gee.beta, x);
    if (isMissing(eta)) return 0;
    const double mu = Link<Kind>::inverse(ops, eta);
    if (isMissing(mu)) return CLUSTMSG_ERROR_INVLINK_MU;
    const int32_t position = rowPosition(view);
    if (k >= d || position < 0 || position >= d) return kFailedPass;
    w = *view.weight;
    const double y = *view.response;
    acc->clusterPositions[k] = position;
    sums->clusterResponses[k] = y;
    sums->clusterMeans[k] = mu;
    sums->clusterGroups[k] = int32Cell(view.pairA);
    group = int32Cell(view.pairB);
    if constexpr (Pass != AlrPass::kAlphaUpdate) {
      double variance = 0.0;
      if (!geeVariance(gee, mu, 0.0, &variance)) return CLUSTMSG_ERROR_VARIANCE;
      const double s = variance > 0.0 ? std::sqrt(variance) : 0.0;
      const double t = std::sqrt(w);
      const double slope = Link<Kind>::dMuDEta(ops, mu);
      double a = 0.0;
      double e = 0.0;
      if (s >= kSmallestDeviation) {
        a = slope / s;
        e = (y - mu) * t / s;
      }
      acc->clusterResiduals[k] = e;
      double* row = acc->clusterDesign + static_cast<int64_t>(k) * p;
      double* solved = acc->clusterSolved + static_cast<int64_t>(k) * (p + 1);
      for (int32_t j = 0; j < p; ++j) row[j] = a * t * x[j];
      std::memcpy(solved, row, sizeof(double) * static_cast<size_t>(p));
      solved[p] = e;
      if constexpr (Pass == AlrPass::kCovariance) {
        double* u = sums->clusterSlopes + static_cast<int64_t>(k) * p;
        for (int32_t j = 0; j < p; ++j) u[j] = slope * x[j];
      }
    }
    ++k;
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    const int32_t n = k;
    k = 0;
    if (n == 0) return 0;
    if constexpr (Pass == AlrPass::kAlphaUpdate) {
      return n < 2 ? 0 : closeAlphaUpdate(in, slot, acc, &ratios, n, f * w, group);
    } else if constexpr (Pass == AlrPass::kScore) {
      if (const int32_t status = buildClusterCorrelation(in, slot, acc, &ratios, n, group);
          status != 0) {
        return status;
      }
      addClusterScore(gee, acc, n, f);
      return 0;
    } else {
      return closeCovariance(in, slot, acc, &ratios, n, f, w, group);
    }
  };
  return forEachClusterRow(slot, onRow, onClusterEnd);
}

// The pass with its row loop compiled for the model's link.
template <AlrPass Pass>
int32_t runAlrPass(WorkerSlot* slot) {
  if (slot->taskInputs.spec == nullptr) return kFailedPass;
  return withLinkKind(*slot->taskInputs.spec,
                      [&](auto kind) { return alrPass<Pass, decltype(kind)::value>(slot); });
}

}  // namespace

int32_t alrUpdatePass(WorkerSlot* slot) { return runAlrPass<AlrPass::kAlphaUpdate>(slot); }

int32_t alrScorePass(WorkerSlot* slot) { return runAlrPass<AlrPass::kScore>(slot); }

int32_t alrCovariancePass(WorkerSlot* slot) { return runAlrPass<AlrPass::kCovariance>(slot); }

}  // namespace clustfit::workers
