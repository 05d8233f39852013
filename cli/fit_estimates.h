// The estimates of a fit as the host keeps them once the engine instance is gone: the
// covariance matrices over the estimable design columns, the iteration's outcome and the scale.
// Callers that show more than the printed tables (the Python package) read them from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/clustfit/options.h"
#include "include/clustfit/results.h"

namespace clustfit::cli {

struct FitEstimates {
  bool fitted = false;     // the initial model was fitted
  bool geeFormed = false;  // a GEE iteration ended (converged or not)
  bool converged = false;
  int32_t iterations = 0;
  // One byte per design column: '1' estimable, '0' aliased.
  std::string activeColumns;
  // k x k, row by row, over the k estimable design columns in design order (the scale parameter
  // left out); empty when not formed. The empirical one is formed only with a subject.
  std::vector<double> modelCovariance;
  std::vector<double> empiricalCovariance;
  // The scale of the model-based covariance (the GEE's when it ran, else the initial model's
  // estimate); missingValue() when there is none.
  double scale = 0;
  // The small-sample correction the empirical covariance carries (CLUSTFIT_SANDWICH_*; the usual
  // sandwich after a fallback), the clusters whose leverage reached 1 and the subject level of
  // the first of them (-1 for none).
  int32_t sandwich = CLUSTFIT_SANDWICH_ROBUST;
  int32_t uncorrectableClusters = 0;
  int64_t uncorrectableSubject = -1;
};

// Copies what `view` holds (its arrays die with the instance).
FitEstimates copyFitEstimates(const CfEstimatesView& view);

}  // namespace clustfit::cli
