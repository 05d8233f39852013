// Multinomial passes. A row's log likelihood is log P(y) with P(y) = F_y - F_{y-1} (cumulative)
// or the softmax pi_y against the reference level (generalized logits); its derivatives in the
// linear predictors are taken through the probability, d2 log P = L'' dP dP' + L' d2P, so that
// the tangent continuation of the logarithm below meanEpsilon needs no separate formulas.
#include "engine/workers/multinomial_passes.h"

#include <algorithm>
#include <cmath>

#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/cumulative_links_internal.h"
#include "engine/workers/factored_solve_internal.h"
#include "engine/workers/row_pass.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;

constexpr int32_t kFailedPass = -1;
enum PassOrder : int32_t { kObjectiveOnly = 0, kWithGradient = 1, kWithHessian = 2 };

using Inputs = MultinomialInputs;

Inputs inputsOf(const WorkerSlot* slot) { return multinomialInputs(slot); }

// A block of doubles from the worker's pool for the length of one pass.
class PassBlock {
 public:
  PassBlock(WorkerSlot* slot, int64_t count)
      : pool_(slot->workPool),
        data_(pool_ != nullptr ? host::allocateArray<double>(pool_, std::max<int64_t>(count, 1))
                               : nullptr) {}
  ~PassBlock() {
    if (data_ != nullptr) host::freeBlock(pool_, data_);
  }
  PassBlock(const PassBlock&) = delete;
  PassBlock& operator=(const PassBlock&) = delete;
  double* data() const { return data_; }

 private:
  CfPool* pool_;
  double* data_;
};

// The level index of a usable row, or -1.
int32_t levelOf(const RowView& view, int32_t levels) {
  const double y = *view.response;
  if (!(y >= 0.0) || y >= levels || y != std::floor(y)) return -1;
  return static_cast<int32_t>(y);
}

// The sum of the slopes times their cells plus the offset (x holds the active cells, the
// intercept first); missing when a cell or the offset is.
double slopeSum(const RowView& view, const Inputs& in, double* x) {
  if (!gatherColumns(view, in.active, in.m, x)) return missingValue();
  const double offset = *view.offset;
  if (isMissing(offset)) return offset;
  const double* slopes = in.beta + (in.levels - 1);
  double s = 0.0;
  for (int32_t j = 1; j < in.m; ++j) s += slopes[j - 1] * x[j];
  return s + offset;
}

// A[i][j] += a u_i v_j + a v_i u_j over the packed lower triangle (order n).
void packedSymmetricRank2(double* A, const double* u, const double* v, int32_t n, double a) {
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    const double ui = a * u[i];
    const double vi = a * v[i];
    for (int32_t j = 0; j <= i; ++j) row[j] += ui * v[j] + vi * u[j];
    row += i + 1;
  }
}

// ---- Cumulative models: the optimizer passes ----------------------------------------------

// Log likelihood of one row with the derivative vectors of its two cutpoints: vu for the
// cutpoint above the observed level, vl for the one below (zero when there is none).
template <int32_t Order>
int32_t cumulativeLikelihoodRow(const Inputs& in,
                                const double* cut,
                                int32_t y,
                                double s,
                                const double* x,
                                double fw,
                                WorkerAccumulators* acc,
                                double* vu,
                                double* vl) {
  const int32_t top = in.levels - 1;
  CumulativeValues upper{1.0, 0.0, 0.0};
  CumulativeValues lower{0.0, 0.0, 0.0};
  if (y < top) upper = cumulativeValues(in.link, s + cut[y]);
  if (y > 0) lower = cumulativeValues(in.link, s + cut[y - 1]);
  if (isMissing(upper.f) || isMissing(lower.f)) return kFailedPass;
  const TangentLog t = tangentLogOf(upper.f - lower.f, in.e, in.logE);
  addCompensated(&acc->objectiveSum, &acc->objectiveCompensation, fw * t.value);
  if constexpr (Order == kObjectiveOnly) return 0;

  // d eta_i / d t_j = 1 for j <= i; the slopes enter every cutpoint alike.
  for (int32_t j = 0; j < top; ++j) {
    vu[j] = y < top && j <= y ? 1.0 : 0.0;
    vl[j] = j <= y - 1 ? 1.0 : 0.0;
  }
  for (int32_t j = 1; j < in.m; ++j) {
    vu[top + j - 1] = x[j];
    vl[top + j - 1] = y > 0 ? x[j] : 0.0;
  }
  const double au = t.d1 * upper.d1;
  const double al = -t.d1 * lower.d1;
  double* score = acc->score;
  for (int32_t j = 0; j < in.k; ++j) score[j] += fw * (au * vu[j] + al * vl[j]);
  if constexpr (Order == kWithHessian) {
    const double huu = t.d2 * upper.d1 * upper.d1 + t.d1 * upper.d2;
    const double hll = t.d2 * lower.d1 * lower.d1 - t.d1 * lower.d2;
    const double hul = -t.d2 * upper.d1 * lower.d1;
    packedRank1(acc->information, vu, in.k, fw * huu);
    packedRank1(acc->information, vl, in.k, fw * hll);
    packedSymmetricRank2(acc->information, vu, vl, in.k, fw * hul);
  }
  return 0;
}

template <int32_t Order>
int32_t cumulativeLikelihood(WorkerSlot* slot, const Inputs& in) {
  const int32_t top = in.levels - 1;
  PassBlock block(slot, top + 2 * static_cast<int64_t>(in.k));
  if (block.data() == nullptr) return CLUSTMSG_NOMEMORY;
  double* cut = block.data();
  double* vu = cut + top;
  double* vl = vu + in.k;
  double running = 0.0;
  for (int32_t i = 0; i < top; ++i) cut[i] = running += in.beta[i];
  WorkerAccumulators* acc = slot->accumulators;
  double* x = slot->rowView->scratch;
  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    if (!usableRow(view)) return 0;
    const int32_t y = levelOf(view, in.levels);
    if (y < 0) return 0;
    const double s = slopeSum(view, in, x);
    if (isMissing(s)) return 0;
    const double fw = *view.frequency * *view.weight;
    return cumulativeLikelihoodRow<Order>(in, cut, y, s, x, fw, acc, vu, vl);
  });
}

// ---- Generalized logits ------------------------------------------------------------------

// Per-row values of a generalized logit model over the L - 1 non-reference levels (blocks).
struct LogitRow {
  double* pi;    // L - 1: probabilities of the non-reference levels
  double* dl;    // L - 1: d log P(y) / d eta_b
  double* d2l;   // (L - 1)^2: d2 log P(y) / d eta_b d eta_c, by rows
  double value;  // log P(y) (tangent below meanEpsilon)
};

// The row at active cells x with level y; false when a predictor cannot be formed.
bool evaluateLogitRow(const Inputs& in, const double* x, double offset, int32_t y, LogitRow* row) {
  const int32_t blocks = in.levels - 1;
  double largest = 0.0;  // the reference level's predictor
  for (int32_t b = 0; b < blocks; ++b) {
    const double* beta = in.beta + static_cast<int64_t>(b) * in.m;
    double eta = offset;
    for (int32_t j = 0; j < in.m; ++j) eta += beta[j] * x[j];
    if (isMissing(eta) || std::isnan(eta)) return false;
    row->pi[b] = eta;
    largest = std::max(largest, eta);
  }
  // Probabilities with the largest predictor subtracted, so no exponential overflows.
  double sum = families::clampedExp(-largest);
  for (int32_t b = 0; b < blocks; ++b) {
    row->pi[b] = families::clampedExp(row->pi[b] - largest);
    sum += row->pi[b];
  }
  for (int32_t b = 0; b < blocks; ++b) row->pi[b] /= sum;
  const int32_t yb = y == in.reference ? -1 : (y < in.reference ? y : y - 1);
  const double p = yb >= 0 ? row->pi[yb] : families::clampedExp(-largest) / sum;
  const TangentLog t = tangentLogOf(p, in.e, in.logE);
  row->value = t.value;
  // dP/d eta_b = P (I(y = b) - pi_b); d2P = P ((I(y=b) - pi_b)(I(y=c) - pi_c) - pi_b (I(b=c) -
  // pi_c)).
  for (int32_t b = 0; b < blocks; ++b) {
    const double gb = (b == yb ? 1.0 : 0.0) - row->pi[b];
    row->dl[b] = t.d1 * p * gb;
    for (int32_t c = 0; c < blocks; ++c) {
      const double gc = (c == yb ? 1.0 : 0.0) - row->pi[c];
      const double d2p = p * (gb * gc - row->pi[b] * ((b == c ? 1.0 : 0.0) - row->pi[c]));
      row->d2l[b * blocks + c] = t.d2 * (p * gb) * (p * gc) + t.d1 * d2p;
    }
  }
  return true;
}

// g += a dl (x) per block; A += a d2l (x x') per block pair (packed lower triangle of order k).
void addLogitDerivatives(
    const Inputs& in, const LogitRow& row, const double* x, double a, double* g, double* A) {
  const int32_t blocks = in.levels - 1;
  const int32_t m = in.m;
  if (g != nullptr) {
    for (int32_t b = 0; b < blocks; ++b) {
      const double s = a * row.dl[b];
      for (int32_t j = 0; j < m; ++j) g[b * m + j] += s * x[j];
    }
  }
  if (A == nullptr) return;
  for (int32_t b = 0; b < blocks; ++b) {
    for (int32_t i = 0; i < m; ++i) {
      const int64_t r = static_cast<int64_t>(b) * m + i;
      double* packedRow = A + r * (r + 1) / 2;
      const double xi = a * x[i];
      for (int32_t c = 0; c <= b; ++c) {
        const double s = xi * row.d2l[b * blocks + c];
        const int32_t last = c == b ? i : m - 1;
        for (int32_t j = 0; j <= last; ++j) packedRow[c * m + j] += s * x[j];
      }
    }
  }
}

template <int32_t Order>
int32_t logitLikelihood(WorkerSlot* slot, const Inputs& in) {
  const int32_t blocks = in.levels - 1;
  PassBlock block(slot, 2 * static_cast<int64_t>(blocks) + static_cast<int64_t>(blocks) * blocks);
  if (block.data() == nullptr) return CLUSTMSG_NOMEMORY;
  LogitRow row{block.data(), block.data() + blocks, block.data() + 2 * blocks, 0.0};
  WorkerAccumulators* acc = slot->accumulators;
  double* x = slot->rowView->scratch;
  return forEachRow(slot, [&](const RowView& view) -> int32_t {
    if (!usableRow(view)) return 0;
    const int32_t y = levelOf(view, in.levels);
    if (y < 0 || !gatherColumns(view, in.active, in.m, x)) return 0;
    const double offset = *view.offset;
    if (isMissing(offset) || !evaluateLogitRow(in, x, offset, y, &row)) return 0;
    const double fw = *view.frequency * *view.weight;
    addCompensated(&acc->objectiveSum, &acc->objectiveCompensation, fw * row.value);
    if constexpr (Order == kObjectiveOnly) return 0;
    addLogitDerivatives(
        in, row, x, fw, acc->score, Order == kWithHessian ? acc->information : nullptr);
    return 0;
  });
}

// ---- Covariance pieces -------------------------------------------------------------------

// The open cluster's sums: l, its information and whether its covariance failed to factor.
struct ClusterSums {
  double* score;        // k
  double* information;  // packed k
  double frequency;
  bool failed;
};

void addSticky(double* sum, double term) {
  if (isMissing(*sum)) return;
  *sum = isMissing(term) ? missingValue() : *sum + term;
}

// information += f C, score += f l, meat += f l l' unless the cluster failed; then resets it.
void closeCluster(const Inputs& in, WorkerAccumulators* acc, ClusterSums* cluster) {
  const int64_t packed = linalg::packed_size(in.k);
  const double f = cluster->frequency;
  if (!cluster->failed) {
    for (int64_t j = 0; j < packed; ++j) acc->information[j] += f * cluster->information[j];
    for (int32_t j = 0; j < in.k; ++j) acc->score[j] += f * cluster->score[j];
    packedRank1(acc->meat, cluster->score, in.k, f);
  }
  for (int64_t j = 0; j < packed; ++j) cluster->information[j] = 0.0;
  for (int32_t j = 0; j < in.k; ++j) cluster->score[j] = 0.0;
  cluster->failed = false;
}

// Zeroes the sums a covariance pass accumulates; false when they were not prepared.
bool startCovarianceSums(const Inputs& in, WorkerAccumulators* acc) {
  const int64_t packed = linalg::packed_size(in.k);
  if (acc == nullptr || acc->meat == nullptr || acc->geeParameters < in.k ||
      acc->geeDimension < in.levels - 1 || acc->scoreCapacity < in.k ||
      acc->informationCapacity < packed) {
    return false;
  }
  for (int32_t j = 0; j < in.k; ++j) acc->score[j] = 0.0;
  for (int64_t j = 0; j < packed; ++j) acc->information[j] = 0.0;
  for (int64_t j = 0; j < packed; ++j) acc->meat[j] = 0.0;
  acc->likelihoodSum = 0.0;
  return true;
}

// log P(y) of a cumulative row at cumulative intercepts, evaluated at its own cutpoints.
double cumulativeLogProbability(const Inputs& in, int32_t y, double s) {
  const int32_t top = in.levels - 1;
  const double upper = y < top ? cumulativeValues(in.link, s + in.beta[y]).f : 1.0;
  const double lower = y > 0 ? cumulativeValues(in.link, s + in.beta[y - 1]).f : 0.0;
  if (isMissing(upper) || isMissing(lower)) return missingValue();
  return tangentLogOf(upper - lower, in.e, in.logE).value;
}

// One cumulative row's D'V^-1 D and D'V^-1 r into the cluster (weight w), through the
// accumulators' per-cluster buffers.
void addCumulativeRow(const Inputs& in,
                      int32_t y,
                      double s,
                      const double* x,
                      double w,
                      WorkerAccumulators* acc,
                      ClusterSums* cluster) {
  const int32_t top = in.levels - 1;
  const int32_t k = in.k;
  const int32_t width = k + 1;
  double* f = acc->clusterResiduals;
  double* design = acc->clusterDesign;  // n rows of k
  double* solved = acc->clusterSolved;  // n rows of k + 1: [D r], then V^-1 [D r]
  int32_t n = 0;
  for (int32_t i = 0; i < top; ++i) {
    const CumulativeValues v = cumulativeValues(in.link, s + in.beta[i]);
    if (isMissing(v.f) || v.f < in.e || v.f > 1.0 - in.e || (i > 0 && v.f <= f[i - 1])) break;
    f[i] = v.f;
    double* d = design + static_cast<int64_t>(i) * k;
    for (int32_t j = 0; j < top; ++j) d[j] = j == i ? v.d1 : 0.0;
    for (int32_t j = 1; j < in.m; ++j) d[top + j - 1] = v.d1 * x[j];
    double* b = solved + static_cast<int64_t>(i) * width;
    for (int32_t j = 0; j < k; ++j) b[j] = d[j];
    b[k] = (y <= i ? 1.0 : 0.0) - v.f;
    ++n;
  }
  if (n == 0) return;
  // Within-row covariance of the indicators: F_s (1 - F_t) for s <= t.
  double* V = acc->clusterCorrelation;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) V[linalg::packed_index(i, j)] = f[j] * (1.0 - f[i]);
  }
  if (linalg::bk_factor(n, in.singular, nullptr, V, acc->pivotIndices) > 0) {
    cluster->failed = true;
    return;
  }
  solveFactoredRows(n, width, V, solved, acc->pivotIndices);
  for (int32_t i = 0; i < n; ++i) {
    const double* d = design + static_cast<int64_t>(i) * k;
    const double* b = solved + static_cast<int64_t>(i) * width;
    double* row = cluster->information;
    for (int32_t a = 0; a < k; ++a) {
      const double da = w * d[a];
      if (da != 0.0) {
        for (int32_t c = 0; c <= a; ++c) row[c] += da * b[c];
        cluster->score[a] += da * b[k];
      }
      row += a + 1;
    }
  }
}

template <typename RowWork>
int32_t covariancePass(WorkerSlot* slot, const Inputs& in, RowWork&& rowWork) {
  WorkerAccumulators* acc = slot->accumulators;
  if (!startCovarianceSums(in, acc)) return CLUSTMSG_NOMEMORY;
  PassBlock block(slot, linalg::packed_size(in.k) + in.k);
  if (block.data() == nullptr) return CLUSTMSG_NOMEMORY;
  ClusterSums cluster{block.data(), block.data() + in.k, 1.0, false};
  double* x = slot->rowView->scratch;
  return forEachClusterRow(
      slot,
      [&](const RowView& view, bool) -> int32_t {
        if (!usableRow(view)) return 0;
        const int32_t y = levelOf(view, in.levels);
        if (y < 0) return 0;
        cluster.frequency = *view.frequency;
        rowWork(view, y, x, &cluster);
        return 0;
      },
      [&]() -> int32_t {
        closeCluster(in, acc, &cluster);
        return 0;
      });
}

}  // namespace

int32_t multinomialLikelihoodPass(WorkerSlot* slot, int32_t order) {
  WorkerAccumulators* acc = slot->accumulators;
  if (acc == nullptr) return CLUSTMSG_NOMEMORY;
  const Inputs in = inputsOf(slot);
  acc->objectiveSum = 0.0;
  acc->objectiveCompensation = 0.0;
  // Neither sum is defined for rows of several indicators.
  acc->pearsonSum = missingValue();
  acc->devianceSum = missingValue();
  const int64_t packed = linalg::packed_size(in.k);
  if (order >= kWithGradient) {
    if (acc->score == nullptr || acc->scoreCapacity < in.k) return CLUSTMSG_NOMEMORY;
    for (int32_t j = 0; j < in.k; ++j) acc->score[j] = 0.0;
  }
  if (order == kWithHessian) {
    if (acc->information == nullptr || acc->informationCapacity < packed) return CLUSTMSG_NOMEMORY;
    for (int64_t j = 0; j < packed; ++j) acc->information[j] = 0.0;
  }
  const bool logits = slot->taskInputs.spec->multinomialInfo.generalizedLogit;
  switch (order) {
    case kObjectiveOnly:
      return logits ? logitLikelihood<kObjectiveOnly>(slot, in)
                    : cumulativeLikelihood<kObjectiveOnly>(slot, in);
    case kWithGradient:
      return logits ? logitLikelihood<kWithGradient>(slot, in)
                    : cumulativeLikelihood<kWithGradient>(slot, in);
    default:
      return logits ? logitLikelihood<kWithHessian>(slot, in)
                    : cumulativeLikelihood<kWithHessian>(slot, in);
  }
}

int32_t cumulativeCovariancePass(WorkerSlot* slot) {
  const Inputs in = inputsOf(slot);
  WorkerAccumulators* acc = slot->accumulators;
  return covariancePass(
      slot, in, [&](const RowView& view, int32_t y, double* x, ClusterSums* cluster) {
        const double s = slopeSum(view, in, x);
        if (isMissing(s)) return;
        const double w = *view.weight;
        addSticky(&acc->likelihoodSum, *view.frequency * w * cumulativeLogProbability(in, y, s));
        addCumulativeRow(in, y, s, x, w, acc, cluster);
      });
}

int32_t generalizedLogitCovariancePass(WorkerSlot* slot) {
  const Inputs in = inputsOf(slot);
  const int32_t blocks = in.levels - 1;
  PassBlock block(slot, 2 * static_cast<int64_t>(blocks) + static_cast<int64_t>(blocks) * blocks);
  if (block.data() == nullptr) return CLUSTMSG_NOMEMORY;
  LogitRow row{block.data(), block.data() + blocks, block.data() + 2 * blocks, 0.0};
  WorkerAccumulators* acc = slot->accumulators;
  return covariancePass(
      slot, in, [&](const RowView& view, int32_t y, double* x, ClusterSums* cluster) {
        if (!gatherColumns(view, in.active, in.m, x)) return;
        const double offset = *view.offset;
        if (isMissing(offset) || !evaluateLogitRow(in, x, offset, y, &row)) return;
        const double w = *view.weight;
        addSticky(&acc->likelihoodSum, *view.frequency * w * row.value);
        // The information is the negated Hessian, accumulated per row with the row's
        // frequency; the cluster keeps only its score.
        addLogitDerivatives(in, row, x, w, cluster->score, nullptr);
        addLogitDerivatives(in, row, x, -w * *view.frequency, nullptr, acc->information);
      });
}

}  // namespace clustfit::workers
