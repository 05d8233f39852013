// The fold of the correlation-moments pass: the workers' moment sums added into slot 0's, then the
// scale phi = max(B, eps) / (N - p) and the moment estimate of R for the structure in effect (Liang
// and Zeger 1986, section 4, p subtracted from the pair counts), written over slot 0's cross sums,
// which the later passes read. Any structure but exchangeable whose estimate is not positive
// definite is ridged once: |smallest eigenvalue| + 1e-4 on the diagonal, then a unit diagonal.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/sym_eigen.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using linalg::packed_index;
using workers::WorkerAccumulators;

constexpr double kTinyDenominator = 1.110223024625157e-13;
constexpr double kLargestCorrelation = 0.9999;
constexpr double kExchangeableMargin = 1e-4;
constexpr double kRidgeMargin = 1e-4;

// Adds slots 1 .. n-1 into slot 0's moment sums.
void addSlots(FitState* state, WorkerAccumulators* first, int32_t d) {
  const int64_t packed = linalg::packed_size(d);
  for (int32_t i = 1; i < state->firstView.threadCount; ++i) {
    const core::WorkerSlot& slot = state->workerSlots[i];
    const WorkerAccumulators* acc = slot.accumulators;
    if (!slot.active || acc == nullptr) continue;
    for (int32_t j = 0; j < d; ++j) first->lagSums[j] += acc->lagSums[j];
    for (int64_t j = 0; j < packed; ++j) {
      first->crossSums[j] += acc->crossSums[j];
      first->pairCounts[j] += acc->pairCounts[j];
    }
    first->meanSquareSum += acc->meanSquareSum;
    first->squareSum += acc->squareSum;
    first->observationCount += acc->observationCount;
    first->weightSquareSum += acc->weightSquareSum;
    first->pairCount += acc->pairCount;
    first->clusterCount += acc->clusterCount;
  }
}

void setIdentity(double* r, int32_t d) {
  for (int32_t j = 0; j < d; ++j) {
    for (int32_t k = 0; k <= j; ++k) r[packed_index(j, k)] = j == k ? 1.0 : 0.0;
  }
}

double clampCorrelation(double value) {
  if (value >= 1.0) return kLargestCorrelation;
  if (value <= -1.0) return -kLargestCorrelation;
  return value;
}

// Exchangeable: alpha = c0 / phi with c0 the mean product over the pairs less p, kept above
// the bound g that keeps R positive definite and at most 0.9999.
double exchangeableAlpha(const WorkerAccumulators& acc, int32_t d, int32_t p, double phi) {
  const double bound = d > 1 ? -1.0 / (d - 1) + kTinyDenominator : -1.0;
  double q = acc.pairCount;
  if (q > p) q -= p;
  const double c0 = q > kTinyDenominator ? acc.lagSums[0] / q : acc.lagSums[0];
  double alpha = c0 / phi;
  if (alpha <= bound) alpha = bound + kExchangeableMargin;
  return std::min(alpha, kLargestCorrelation);
}

void unstructured(const WorkerAccumulators& acc, int32_t d, int32_t p, double phi, double* r) {
  for (int32_t j = 0; j < d; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      const int32_t at = packed_index(j, k);
      const double v = (acc.pairCounts[at] - p) * phi;
      const double value = v > kTinyDenominator ? acc.crossSums[at] / v : acc.crossSums[at];
      r[at] = clampCorrelation(value);
    }
    r[packed_index(j, j)] = 1.0;
  }
}

void autoregressive(const WorkerAccumulators& acc, int32_t d, int32_t p, double phi, double* r) {
  double rho = 0.0;
  if (d > 1) {
    double v = acc.pairCounts[1];
    if (v > p) v -= p;
    rho = v > kTinyDenominator ? acc.lagSums[1] / v : acc.lagSums[1];
    rho = std::clamp(rho / phi, -kLargestCorrelation, kLargestCorrelation);
  }
  for (int32_t j = 0; j < d; ++j) {
    double power = 1.0;
    for (int32_t k = j; k >= 0; --k) {
      r[packed_index(j, k)] = power;
      power *= rho;
    }
  }
}

// m-dependent: band l holds c[l] over its pair count (less p), every row scaled to a unit
// diagonal. False when the diagonal band is zero.
bool mDependent(const WorkerAccumulators& acc, int32_t d, int32_t p, int32_t m, double* r) {
  const int32_t lags = std::min(m, d - 1);
  const double* s = acc.pairCounts;
  bool fewPairs = false;
  for (int32_t l = 1; l <= m; ++l) {
    if ((l <= lags ? s[l] : 0.0) <= p) fewPairs = true;
  }
  for (int64_t j = 0; j < linalg::packed_size(d); ++j) r[j] = 0.0;
  for (int32_t l = 0; l <= lags; ++l) {
    double v = s[l];
    if (l == 0) {
      if (s[0] > p) v = s[0] - p;
    } else if (!fewPairs) {
      v = s[l] - p;
    }
    const double band = v > kTinyDenominator ? acc.lagSums[l] / v : acc.lagSums[l];
    for (int32_t j = l; j < d; ++j) r[packed_index(j, j - l)] = band;
  }
  // Every diagonal element is the lag-0 band.
  const double diagonal = r[0];
  if (diagonal == 0.0) return false;
  const double root = std::sqrt(diagonal);
  for (int32_t j = 0; j < d; ++j) {
    for (int32_t k = 0; k <= j; ++k) r[packed_index(j, k)] /= root * root;
  }
  return true;
}

// The ridge of a working correlation that is not positive definite; gives the value added to
// the diagonal, 0 when none was needed. work: d(d + 10) doubles; pivots: d int32.
double ridgeIfSingular(double* r, int32_t d, double tolerance, double* work, int32_t* pivots) {
  const int64_t packed = linalg::packed_size(d);
  std::memcpy(work, r, sizeof(double) * static_cast<size_t>(packed));
  linalg::BkInertia inertia{};
  const int32_t zeroColumns = linalg::bk_factor(d, tolerance, &inertia, work, pivots);
  if (zeroColumns == 0 && inertia.negatives + inertia.zeros <= 0.0) return 0.0;
  std::memcpy(work, r, sizeof(double) * static_cast<size_t>(packed));
  double* eigenvalues = work + packed;
  linalg::sym_eigen(d, work, eigenvalues, 0, nullptr, eigenvalues + d);
  const double ridge = std::fabs(eigenvalues[d - 1]) + kRidgeMargin;
  double* roots = eigenvalues;
  for (int32_t j = 0; j < d; ++j) {
    r[packed_index(j, j)] += ridge;
    roots[j] = std::sqrt(r[packed_index(j, j)]);
  }
  for (int32_t j = 0; j < d; ++j) {
    for (int32_t k = 0; k <= j; ++k) r[packed_index(j, k)] /= roots[j] * roots[k];
  }
  std::memcpy(work, r, sizeof(double) * static_cast<size_t>(packed));
  linalg::bk_factor(d, tolerance, nullptr, work, pivots);
  return ridge;
}

core::Status fitFailure(FitState* state) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_FITFAIL);
  return core::kAlreadyReported;
}

}  // namespace

core::Status foldCorrelationMoments(FitState* state, int32_t status) {
  EstimationState& est = state->estimation;
  ComponentResults& results = *est.results;
  GeeState& gee = est.gee;
  const FitOptions* options = state->options;
  const int32_t d = gee.corrDim;
  const int32_t p = est.spec->activeCount;
  WorkerAccumulators* first = state->workerSlots[0].accumulators;
  if (first == nullptr) return core::Status(status);
  addSlots(state, first, d);
  if (status != 0) return core::Status(status);

  const double n = first->observationCount;
  double denominator = n > p ? n - p : n;
  // Weighted for dropout: observation weights divide by the sum of the squared weights, and
  // neither weighting takes p off the pair counts (subject weights keep it for unstructured).
  const bool observationWeights = est.missModel && options->missWeighting == 1;
  if (observationWeights) denominator = first->weightSquareSum;
  const int32_t pairP =
      !est.missModel || (gee.corrType == CLUSTFIT_CORR_UNSTRUCTURED && options->missWeighting == 2)
          ? p
          : 0;
  if (!(denominator > 0.0)) return fitFailure(state);
  const double phi = std::max(first->squareSum, kTinyDenominator) / denominator;
  results.geeScale = phi;
  results.secondScale =
      first->clusterCount > 0.0 ? first->meanSquareSum / first->clusterCount : missingValue();
  results.ridge = 0.0;
  results.exchangeableAlpha = missingValue();
  double* r = first->crossSums;
  switch (gee.corrType) {
    case CLUSTFIT_CORR_EXCHANGEABLE: {
      const double alpha = exchangeableAlpha(*first, d, pairP, phi);
      results.exchangeableAlpha = alpha;
      for (int32_t j = 0; j < d; ++j) {
        for (int32_t k = 0; k <= j; ++k) r[packed_index(j, k)] = j == k ? 1.0 : alpha;
      }
      break;
    }
    case CLUSTFIT_CORR_UNSTRUCTURED:
      unstructured(*first, d, pairP, phi, r);
      break;
    case CLUSTFIT_CORR_AR1:
      autoregressive(*first, d, pairP, phi, r);
      break;
    case CLUSTFIT_CORR_FIXED:
      if (options->userCorrValues == nullptr ||
          options->userCorrCount < static_cast<int64_t>(d) * d) {
        return fitFailure(state);
      }
      for (int32_t j = 0; j < d; ++j) {
        for (int32_t k = 0; k <= j; ++k) {
          r[packed_index(j, k)] = options->userCorrValues[static_cast<int64_t>(j) * d + k];
        }
      }
      break;
    case CLUSTFIT_CORR_MDEP:
      if (!mDependent(*first, d, pairP, options->corrParam, r)) return fitFailure(state);
      break;
    default:
      setIdentity(r, d);
      break;
  }
  results.commonCorrelation = r;
  const int32_t type = gee.corrType;
  if (type == CLUSTFIT_CORR_UNSTRUCTURED || type == CLUSTFIT_CORR_AR1 ||
      type == CLUSTFIT_CORR_FIXED || type == CLUSTFIT_CORR_MDEP) {
    if (gee.correlationWork == nullptr || results.pivots == nullptr ||
        gee.correlationWorkCapacity < static_cast<int64_t>(d) * (d + 10) ||
        results.pivotsCapacity < d) {
      core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOMEMORY);
      return core::kAlreadyReported;
    }
    const double ridge =
        ridgeIfSingular(r, d, est.singularTolerance, gee.correlationWork, results.pivots);
    if (ridge > 0.0) {
      results.ridge = ridge;
      core::reportMessage(
          state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RIDGECORR, core::doubleArg(ridge));
    }
  }
  return core::Status::ok();
}

}  // namespace clustfit::estimation
