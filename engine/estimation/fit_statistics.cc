// Fit statistics of the initial model. k counts the free scale parameter; the degrees of
// freedom of the Pearson and deviance ratios do not.
#include "engine/estimation/fit_statistics.h"

#include <cmath>

#include "engine/estimation/components.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

CfFitStatistics missingStatistics() {
  // The initializer is positional, one value for each of the eleven statistics; a member added to
  // the struct without a value here would start at zero unless it has a default of its own.
  const double m = missingValue();
  return CfFitStatistics{m, m, m, m, m, m, m, m, m, m, m};
}

// A zero df arises only when no observation was used, and gives a missing ratio in place of a
// division by zero.
double ratio(double value, double df) {
  return isMissing(value) || df == 0.0 ? missingValue() : value / df;
}

// The scale of the table: the estimate when it is free, else the fixed value (its reciprocal
// for the gamma, whose parameter is the shape), else 1.
double statisticsScale(const EstimationState& est) {
  const ModelSpec& spec = *est.spec;
  const int32_t k = est.shape->parameterCount;
  // A free scale is the last parameter, after the estimable columns, and is returned without the
  // positivity check below.
  if (spec.freeScaleCount > 0) return est.estimates->parameters[k - 1];
  const double given = est.results->scaleValue;
  double scale = given;
  // Exactly -1 marks a scale that was not given. A gamma shape of 4 becomes a scale of 0.25.
  if (given == -1.0) {
    scale = 1.0;
  } else if (spec.distribution == families::DistributionCode::kGamma) {
    scale = given > 0.0 ? 1.0 / given : 1.0;
  }
  return scale > 0.0 ? scale : 1.0;
}

}  // namespace

// Needs the objective, the sums and the parameters of the finished fit; a missing objective leaves
// the likelihood statistics missing while the rest are still formed.
void initialFitStatistics(core::FitState* state) {
  EstimationState& est = state->estimation;
  const ModelShape& shape = *est.shape;
  const ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  CfFitStatistics stats = missingStatistics();
  const double k = shape.parameterCount;
  const double estimable = k - est.spec->freeScaleCount;
  const double n = shape.observationsUsed;
  if (!isMissing(results.objective)) {
    // The objective is the negative log likelihood, so doubling it gives -2 log L; the field ends
    // up holding the opposite sign, 2 log L.
    estimates.likelihood = 2.0 * results.objective;
    const double d2 = estimates.likelihood;
    stats.minus2LogLikelihood = d2;
    stats.aic = d2 + 2.0 * k;
    // The floor of k + 2 keeps the divisor below at 1 or more. With n = 12 and k = 4 the penalty
    // is 8 * 12 / 7, about 13.71.
    const double m = n > k + 2.0 ? n : k + 2.0;
    stats.aicc = d2 + 2.0 * k * m / (m - 1.0 - k);
    if (n > 0.0) stats.bic = d2 + k * std::log(n);
    estimates.likelihood = -d2;
  }
  stats.pearsonChiSquare = results.pearson;
  stats.deviance = results.deviance;
  // A saturated model falls back to n: 12 observations and 3 estimable columns give 9, but 3
  // observations give 3, not 0.
  const double df = n > estimable ? n - estimable : n;
  stats.degreesOfFreedom = df;
  stats.pearsonByDf = ratio(results.pearson, df);
  stats.devianceByDf = ratio(results.deviance, df);
  stats.scale = statisticsScale(est);
  stats.observationsUsed = n;
  estimates.fitStatistics = stats;
  estimates.degreesOfFreedom = df;
  estimates.scale = stats.scale;
}

// Reads the packed covariance, so that must be formed first; otherwise each error is 0.
void initialStandardErrors(core::FitState* state) {
  EstimationState& est = state->estimation;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = est.shape->parameterCount;
  // Without the buffer no error is written.
  if (!ensureBuffer(state, estimates.standardErrors, estimates.standardErrorsCapacity, k)) return;
  for (int32_t j = 0; j < k; ++j) {
    const double v = estimates.covarianceFormed && estimates.covariance != nullptr
                         ? estimates.covariance[linalg::packed_index(j, j)]
                         : 0.0;
    estimates.standardErrors[j] = !isMissing(v) && v > 0.0 ? std::sqrt(v) : 0.0;
  }
}

}  // namespace clustfit::estimation
