// The joint sandwich of (beta, alpha) follows from stacking the two estimating equations: their
// derivative is block lower triangular, [[H, 0], [C, I_a]], whose inverse is B, so the sandwich
// is B M B' (the transpose B' M B would mix the blocks wrongly). The products are plain loops:
// the order p + q is small next to the passes over the data.
#include "engine/estimation/alr_covariance.h"

#include <cmath>
#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alr_alternation.h"
#include "engine/estimation/final_covariance.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/sweep.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using linalg::packed_index;

// Element (i, j) of a packed symmetric matrix, either triangle.
double symmetric(const double* a, int32_t i, int32_t j) {
  return i >= j ? a[packed_index(i, j)] : a[packed_index(j, i)];
}

// The inverse alpha information (packed q) by sweeping every pivot of a copy; false when a pivot
// stays unswept. `status` and `scratch` hold q items each.
bool invertAlphaInformation(const double* information,
                            int32_t q,
                            double tolerance,
                            double* inverse,
                            char* status,
                            double* scratch) {
  std::memcpy(inverse, information, sizeof(double) * static_cast<size_t>(linalg::packed_size(q)));
  std::memset(status, linalg::kNotSwept, static_cast<size_t>(q));
  for (int32_t i = 0; i < q; ++i) {
    const double aii = information[packed_index(i, i)];
    linalg::sweep_pivot(inverse, i, q, status, scratch, aii > 0.0 ? tolerance * aii : 1.0);
    if (status[i] == linalg::kNotSwept) return false;
  }
  return true;
}

// B (n x n, row-major) from H^-1 (packed p), I_a^-1 (packed q) and C (q x p, row-major).
void fillB(const double* hInverse,
           const double* aInverse,
           const double* cross,
           int32_t p,
           int32_t q,
           double* b) {
  const int32_t n = p + q;
  std::memset(b, 0, sizeof(double) * static_cast<size_t>(n) * n);
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j < p; ++j) b[i * n + j] = symmetric(hInverse, i, j);
  }
  for (int32_t l = 0; l < q; ++l) {
    double* row = b + static_cast<int64_t>(p + l) * n;
    for (int32_t m = 0; m < q; ++m) row[p + m] = symmetric(aInverse, l, m);
    // -(I_a^-1 C H^-1)(l, j)
    for (int32_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int32_t m = 0; m < q; ++m) {
        const double am = symmetric(aInverse, l, m);
        if (am == 0.0) continue;
        double ch = 0.0;
        for (int32_t i = 0; i < p; ++i) ch += cross[m * p + i] * symmetric(hInverse, i, j);
        sum += am * ch;
      }
      row[j] = -sum;
    }
  }
}

// Packed V = B M B' (order n); bm: n x n scratch.
void sandwich(const double* b, const double* meat, int32_t n, double* bm, double* v) {
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < n; ++k) sum += b[i * n + k] * symmetric(meat, k, j);
      bm[i * n + j] = sum;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < n; ++k) sum += bm[i * n + k] * b[j * n + k];
      v[packed_index(i, j)] = sum;
    }
  }
}

}  // namespace

int64_t alphaCovarianceWorkSize(int32_t p, int32_t q) {
  const int64_t n = static_cast<int64_t>(p) + q;
  // I_a^-1, B, B M, the sweep's scratch and its status characters.
  return linalg::packed_size(q) + 2 * n * n + 2 * static_cast<int64_t>(q);
}

core::Status alrFinalCovariance(FitState* state) {
  CLUSTFIT_RETURN_IF_ERROR(finalCovariance(state));
  return jointOddsRatioCovariance(state);
}

core::Status jointOddsRatioCovariance(FitState* state) {
  EstimationState& est = state->estimation;
  const GeeState& gee = est.gee;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t p = oddsRatioRegressionCount(state);
  const int32_t q = state->options->corrParam;
  const int32_t n = p + q;
  if (!state->options->repeated) return core::Status::ok();
  if (gee.alphaInformation == nullptr || gee.alphaBetaCross == nullptr ||
      gee.jointMeat == nullptr || gee.alphaWork == nullptr ||
      gee.alphaWorkCapacity < alphaCovarianceWorkSize(p, q) ||
      estimates.empiricalCovarianceCapacity < linalg::packed_size(n) ||
      estimates.empiricalStandardErrorsCapacity < n) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  double* aInverse = gee.alphaWork;
  double* b = aInverse + linalg::packed_size(q);
  double* bm = b + static_cast<int64_t>(n) * n;
  double* scratch = bm + static_cast<int64_t>(n) * n;
  char* status = reinterpret_cast<char*>(scratch + q);
  estimates.empiricalFormed = 0;
  double* errors = estimates.empiricalStandardErrors;
  for (int32_t j = 0; j < n; ++j) errors[j] = 0.0;
  if (!invertAlphaInformation(
          gee.alphaInformation, q, est.singularTolerance, aInverse, status, scratch)) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_LOGOR_UPDATE);
    return core::kAlreadyReported;
  }
  // finalCovariance left H^-1 with the rows and columns of unswept or non-positive pivots
  // zeroed: those parameters take no part in the sandwich.
  fillB(est.results->informationWork, aInverse, gee.alphaBetaCross, p, q, b);
  double* v = estimates.empiricalCovariance;
  sandwich(b, gee.jointMeat, n, bm, v);
  const char* swept = est.parameterStatus;
  for (int32_t j = 0; j < n; ++j) {
    const double vjj = v[packed_index(j, j)];
    if ((j >= p || swept[j] == linalg::kSwept) && vjj > 0.0) {
      errors[j] = std::sqrt(vjj);
    } else {
      for (int32_t k = 0; k < n; ++k) v[j >= k ? packed_index(j, k) : packed_index(k, j)] = 0.0;
    }
  }
  estimates.empiricalFormed = 1;
  return core::Status::ok();
}

}  // namespace clustfit::estimation
