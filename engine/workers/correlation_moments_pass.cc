// The correlation-moments pass: Pearson residuals e = I J / sqrt(V) of every row (J = sqrt(w) (y -
// mu), or sqrt(w) (y/n - mu) with the integer trials I and V n for events/trials rows) and, per
// cluster, the sums the working-correlation estimators need: A, B, N, W and K for the scale and
// the structure's own products of residuals paired by position (lags for exchangeable, AR(1)
// and m-dependent, all position pairs for unstructured). Residuals are placed at their
// positions before pairing, so missing positions pair nothing.
#include <cmath>

#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/gee_passes.h"
#include "engine/workers/gee_rows_internal.h"
#include "engine/workers/kept_means_internal.h"
#include "engine/workers/link_kinds_internal.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

using core::RowView;
using core::WorkerSlot;
using workers::WorkerAccumulators;

constexpr int32_t kFailedPass = -1;

// The pass's running sums; assigned to the accumulators at the end.
struct MomentSums {
  double a = 0.0;  // sum f e'e / n
  double b = 0.0;  // sum f e'e
  double n = 0.0;  // sum f n
  double w = 0.0;  // sum f P'P
  double q = 0.0;  // exchangeable pairs
  double k = 0.0;  // sum f
};

// sum_j x_j y_{j+l}, j = 0 .. d-1-l.
double lagProduct(const double* x, const double* y, int32_t d, int32_t l) {
  double sum = 0.0;
  for (int32_t j = 0; j + l < d; ++j) sum += x[j] * y[j + l];
  return sum;
}

// Moves e and P of a cluster of n < d rows from index r to the row's position, last first
// (positions increase along the cluster, so nothing not yet moved is overwritten).
void placeByPosition(WorkerAccumulators* acc, int32_t n, int32_t d) {
  if (n <= 0 || n >= d) return;
  double* e = acc->clusterResiduals;
  double* weights = acc->clusterWeights;
  const int32_t* pos = acc->clusterPositions;
  for (int32_t r = n - 1; r >= 0; --r) {
    const int32_t to = pos[r];
    if (to == r) continue;
    e[to] = e[r];
    weights[to] = weights[r];
    e[r] = 0.0;
    weights[r] = 0.0;
  }
}

// The structure's sums of one placed cluster of n rows with frequency f.
void addStructureSums(
    const GeeInputs& in, WorkerAccumulators* acc, MomentSums* sums, int32_t n, double f) {
  const int32_t d = in.d;
  const double* e = acc->clusterResiduals;
  const double* weights = acc->clusterWeights;
  double* c = acc->lagSums;
  double* s = acc->pairCounts;
  const int32_t lags = in.corrParam < d - 1 ? in.corrParam : d - 1;
  switch (in.corrType) {
    case CLUSTFIT_CORR_EXCHANGEABLE:
      if (n < 2) return;
      for (int32_t l = 1; l < d; ++l) {
        c[0] += f * lagProduct(e, e, d, l);
        sums->q += f * lagProduct(weights, weights, d, l);
      }
      return;
    case CLUSTFIT_CORR_UNSTRUCTURED:
      for (int32_t j = 0; j < d; ++j) {
        double* crossRow = acc->crossSums + linalg::packed_index(j, 0);
        double* countRow = acc->pairCounts + linalg::packed_index(j, 0);
        for (int32_t m = 0; m <= j; ++m) {
          crossRow[m] += f * e[j] * e[m];
          countRow[m] += f * weights[j] * weights[m];
        }
      }
      return;
    case CLUSTFIT_CORR_AR1:
    case CLUSTFIT_CORR_MDEP: {
      const bool ar1 = in.corrType == CLUSTFIT_CORR_AR1;
      if (ar1 && n < 2) return;
      for (int32_t l = ar1 ? 1 : 0; l <= lags; ++l) {
        const double t = lagProduct(weights, weights, d, l);
        s[l] += f * t;
        if (t > 0.0) c[l] += f * lagProduct(e, e, d, l);
      }
      return;
    }
    default:
      return;
  }
}

void closeCluster(
    const GeeInputs& in, WorkerAccumulators* acc, MomentSums* sums, int32_t n, double f) {
  const int32_t d = in.d;
  double* e = acc->clusterResiduals;
  double* weights = acc->clusterWeights;
  double ee = 0.0;
  double pp = 0.0;
  for (int32_t r = 0; r < n; ++r) {
    ee += e[r] * e[r];
    pp += weights[r] * weights[r];
  }
  sums->a += f * ee / n;
  sums->b += f * ee;
  sums->w += f * pp;
  sums->k += f;
  sums->n += f * n;
  placeByPosition(acc, n, d);
  addStructureSums(in, acc, sums, n, f);
  for (int32_t j = 0; j < d; ++j) {
    e[j] = 0.0;
    weights[j] = 0.0;
    acc->clusterPositions[j] = 0;
  }
}

template <LinkKind Kind>
int32_t momentsPass(WorkerSlot* slot, const GeeInputs& in, WorkerAccumulators* acc) {
  const int32_t d = in.d;
  double* x = slot->rowView->scratch;
  MomentSums sums;
  int32_t k = 0;
  double f = 1.0;
  KeptMeans kept(slot, in);
  int64_t rowIndex = -1;
  const core::DropoutInputs& dropout = slot->taskInputs.dropout;
  const double* ipWeights = dropout.weighting != 0 ? slot->ipWeights : nullptr;
  const bool subjectWeights = dropout.weighting == 2;
  if (dropout.weighting != 0 && (ipWeights == nullptr || slot->ipWeightCount < slot->rowCount)) {
    return kFailedPass;
  }
  auto onRow = [&](const RowView& view, bool opens) -> int32_t {
    ++rowIndex;
    if (opens) f = *view.frequency;
    double n = 1.0;
    double mu = 0.0;
    int32_t status = 0;
    if (!kept.rowMean<Kind>(view, rowIndex, in, x, /*cells=*/false, &n, &mu, &status))
      return status;
    const double w = *view.weight;
    const double y = *view.response;
    double numerator = std::sqrt(w) * (y - mu);
    double multiplier = 1.0;
    if (in.trials) {
      numerator = n > 0.0 ? std::sqrt(w) * (y / n - mu) : 0.0;
      multiplier = std::trunc(n);
    }
    double variance = 0.0;
    if (!geeVariance(in, mu, in.negBinK / w, &variance)) return CLUSTMSG_ERROR_VARIANCE;
    if (in.trials) variance = n > 0.0 ? variance * n : 0.0;
    const double s = variance > 0.0 ? std::sqrt(variance) : 0.0;
    const int32_t position = rowPosition(view);
    if (k >= d || position < 0 || position >= d) return kFailedPass;
    // Dropout weights: observation weights c scale the residual and weigh its pairs, subject
    // weights scale it by sqrt(c); missed visits have left the pass through rowMean.
    double scaled = 1.0;
    double pairWeight = 1.0;
    if (ipWeights != nullptr) {
      const double c = ipWeights[rowIndex];
      if (isMissing(c)) return 0;
      scaled = subjectWeights ? std::sqrt(c) : c;
      pairWeight = subjectWeights ? 1.0 : c;
    }
    acc->clusterResiduals[k] = s >= kSmallestDeviation ? multiplier * numerator / s * scaled : 0.0;
    acc->clusterWeights[k] = pairWeight;
    acc->clusterPositions[k] = position;
    ++k;
    return 0;
  };
  auto onClusterEnd = [&]() -> int32_t {
    const int32_t n = k;
    k = 0;
    if (n > 0) closeCluster(in, acc, &sums, n, f);
    return 0;
  };
  const int32_t status = forEachClusterRow(slot, onRow, onClusterEnd);
  kept.finish(in, rowIndex + 1, status);
  acc->meanSquareSum = sums.a;
  acc->squareSum = sums.b;
  acc->observationCount = sums.n;
  acc->weightSquareSum = sums.w;
  acc->pairCount = sums.q;
  acc->clusterCount = sums.k;
  return status;
}

}  // namespace

int32_t correlationMomentsPass(WorkerSlot* slot) {
  const GeeInputs in = geeInputs(slot);
  if (in.spec->multinomial) return kFailedPass;
  if (!ensureGeeBuffers(slot, in.d, in.p)) return CLUSTMSG_NOMEMORY;
  WorkerAccumulators* acc = slot->accumulators;
  const int64_t packedD = linalg::packed_size(in.d);
  for (int32_t j = 0; j < in.d; ++j) {
    acc->clusterResiduals[j] = 0.0;
    acc->clusterWeights[j] = 0.0;
    acc->lagSums[j] = 0.0;
    acc->clusterPositions[j] = 0;
  }
  for (int64_t j = 0; j < packedD; ++j) {
    acc->crossSums[j] = 0.0;
    acc->pairCounts[j] = 0.0;
  }
  return withLinkKind(*in.spec,
                      [&](auto kind) { return momentsPass<decltype(kind)::value>(slot, in, acc); });
}

}  // namespace clustfit::workers
