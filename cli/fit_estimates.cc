// Copying the engine's estimates view into host-owned storage. The view's covariances are
// packed lower triangles; callers get full symmetric matrices.
#include "cli/fit_estimates.h"

#include <cstddef>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// The leading k x k block of a packed lower triangle (row by row, (i, j) at i(i+1)/2 + j),
// as a full symmetric matrix.
std::vector<double> unpackLower(const double* packed, int32_t k) {
  if (packed == nullptr || k <= 0) return {};
  const auto n = static_cast<size_t>(k);
  std::vector<double> full(n * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      const double value = packed[i * (i + 1) / 2 + j];
      full[i * n + j] = value;
      full[j * n + i] = value;
    }
  }
  return full;
}

}  // namespace

FitEstimates copyFitEstimates(const CfEstimatesView& view) {
  FitEstimates out;
  out.fitted = view.fitted != 0;
  out.scale = missingValue();
  if (view.activeParameters != nullptr && view.designColumns > 0) {
    out.activeColumns.assign(view.activeParameters, static_cast<size_t>(view.designColumns));
  }
  const CfGeeResults& gee = view.gee;
  if (gee.formed != 0) {
    out.geeFormed = true;
    out.converged = gee.converged != 0;
    out.iterations = gee.iterations;
    out.scale = gee.scale;
    out.sandwich = gee.sandwich;
    out.uncorrectableClusters = gee.uncorrectableClusters;
    out.uncorrectableSubject = gee.uncorrectableSubject;
    out.modelCovariance = unpackLower(gee.modelCovariance, gee.parameterCount);
    if (gee.empirical != 0) {
      out.empiricalCovariance = unpackLower(gee.empiricalCovariance, gee.parameterCount);
    }
    return out;
  }
  if (out.fitted && view.covariance != 0) {
    // The initial model's covariance runs over the regression parameters, then the free scale.
    out.modelCovariance =
        unpackLower(view.covarianceMatrix, view.parameterCount - (view.freeScale != 0 ? 1 : 0));
    out.scale = view.scale;
  }
  return out;
}

}  // namespace clustfit::cli
