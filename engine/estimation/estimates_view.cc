// The host-facing records of a component, filled from the fit's own records. The column
// arrays spread the compact estimates over the design columns, aliased columns at 0.
#include "engine/estimation/estimates_view.h"

#include "engine/estimation/components.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

// Publishes a component's resolved model and estimates as plain records that callers read through
// pointers. refreshEstimatesView rebuilds both records on each call, so a fit can refresh them
// after every stage: it fills the model record, then the view's scalars and pointers, then the GEE
// part, and last the per-column arrays. Many view fields point into the estimates and results
// buffers, so they follow later changes there. keepInitialParameters has to run before the GEE
// iteration moves the parameters, because the view prefers that copy.
void fillSpecRecord(const EstimationState& est) {
  ModelSpec& spec = *est.spec;
  CfModelSpecRecord& record = spec.record;
  record.distribution = static_cast<int32_t>(spec.distribution);
  record.link = static_cast<int32_t>(spec.link);
  record.canonicalLink = spec.canonicalLink ? 1 : 0;
  record.hasScale = spec.hasScale ? 1 : 0;
  record.freeScale = spec.freeScaleCount;
  record.designColumns = est.shape->designColumns;
  record.estimableCount = est.estimates->estimableCount;
  record.parameterCount = est.shape->parameterCount;
  // 0 marks a model that is not multinomial; the response's own level count is held in the shape.
  record.levelCount = spec.multinomial ? spec.multinomialInfo.levelCount : 0;
  record.fullRank = spec.fullRank;
}

// The GEE part of the view; arrays over the p active parameters.
CfGeeResults geeResults(const EstimationState& est) {
  const GeeState& gee = est.gee;
  const ComponentResults& results = *est.results;
  const EstimatesRecord& estimates = *est.estimates;
  const double m = missingValue();
  CfGeeResults view{};
  view.formed = gee.formed;
  view.iterations = gee.iterations;
  view.converged = gee.converged;
  view.corrDim = gee.corrDim;
  // A zeroed view would show 0 for these statistics, which could pass for a real result, so they
  // start missing and are replaced only once the GEE fit is formed.
  view.scale = m;
  view.exchangeableAlpha = m;
  view.qic = m;
  view.qicu = m;
  view.quasiLikelihood = m;
  view.traceHIV = m;
  view.uncorrectableSubject = -1;
  // The iteration count and convergence flag are set by now, so a fit that stopped early still
  // shows how far it got, with its arrays null.
  if (!gee.formed) return view;
  view.workingCorrelation = results.commonCorrelation;
  view.scale = estimates.dispersion;
  view.exchangeableAlpha = results.exchangeableAlpha;
  view.ridge = results.ridge;
  view.qic = estimates.qic;
  view.qicu = estimates.qicu;
  view.quasiLikelihood = results.quasiLikelihood;
  view.traceHIV = estimates.traceHIV;
  // A multinomial model has more parameters than active columns: a generalized logit with 4 levels
  // and 3 estimable columns has (4 - 1) * 3 = 9. For other models activeCount leaves out a free
  // scale.
  view.parameterCount = est.spec->multinomial ? est.shape->parameterCount : est.spec->activeCount;
  view.empirical = estimates.empiricalFormed;
  view.parameters = estimates.parameters;
  view.modelStandardErrors = estimates.modelStandardErrors;
  view.empiricalStandardErrors = estimates.empiricalStandardErrors;
  view.modelCovariance = estimates.modelCovariance;
  // finalCovariance returns before writing this matrix when there are no repeated measures, so its
  // contents count only with the formed flag.
  view.empiricalCovariance = estimates.empiricalFormed ? estimates.empiricalCovariance : nullptr;
  if (gee.logOddsRatioCount > 0) {
    view.logOddsRatioCount = gee.logOddsRatioCount;
    view.logOddsRatios = estimates.logOddsRatios;
    // These errors follow those of the mean parameters in one array: with 5 parameters and 2 log
    // odds ratios they are elements 5 and 6. view.parameterCount must therefore be set first.
    view.logOddsRatioStandardErrors = estimates.empiricalFormed
                                          ? estimates.empiricalStandardErrors + view.parameterCount
                                          : nullptr;
  }
  view.sandwich = estimates.sandwich;
  view.uncorrectableClusters = static_cast<int32_t>(estimates.uncorrectableClusters);
  view.uncorrectableSubject = estimates.uncorrectableSubject;
  return view;
}

}  // namespace

void keepInitialParameters(core::FitState* state) {
  EstimationState& est = state->estimation;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = est.shape->parameterCount;
  if (!ensureBuffer(
          state, estimates.initialParameters, estimates.initialParametersCapacity, k + 1)) {
    return;
  }
  for (int32_t j = 0; j <= k; ++j) estimates.initialParameters[j] = estimates.parameters[j];
}

void refreshEstimatesView(core::FitState* state) {
  EstimationState& est = state->estimation;
  fillSpecRecord(est);
  const ModelSpec& spec = *est.spec;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t p = est.shape->designColumns;
  const int32_t k = est.shape->parameterCount;
  CfEstimatesView& view = estimates.view;
  // Clearing first means that the early return below leaves the column pointers null instead of
  // keeping those of an earlier refresh.
  view = CfEstimatesView{};
  view.fitted = est.results->optimizerSucceeded;
  view.covariance = estimates.covarianceFormed;
  view.designColumns = p;
  view.parameterCount = k;
  view.freeScale = spec.freeScaleCount;
  view.activeParameters = spec.parameterActive;
  const double* initial =
      estimates.initialParameters != nullptr ? estimates.initialParameters : estimates.parameters;
  view.parameters = initial;
  view.standardErrors = estimates.covarianceFormed ? estimates.standardErrors : nullptr;
  view.covarianceMatrix = estimates.covarianceFormed ? estimates.covariance : nullptr;
  view.fitStatistics = estimates.fitStatistics;
  view.scale = missingValue();
  view.scaleStandardError = missingValue();
  view.gee = geeResults(est);
  // A free scale is the last parameter: with 4 mean parameters k is 5 and the scale sits at index
  // 4. Otherwise both scale fields stay missing.
  if (spec.freeScaleCount > 0 && k > 0) {
    view.scale = initial[k - 1];
    if (view.standardErrors != nullptr) view.scaleStandardError = view.standardErrors[k - 1];
  }
  // Multinomial parameters do not match design columns one to one, so no column arrays are
  // offered; a memory shortage ends the same way, with the rest of the view usable.
  if (spec.multinomial || !ensureBuffer(state,
                                        estimates.columnValues,
                                        estimates.columnValuesCapacity,
                                        2 * static_cast<int64_t>(p))) {
    return;
  }
  double* columnEstimates = estimates.columnValues;
  double* columnErrors = estimates.columnValues + p;
  for (int32_t j = 0; j < 2 * p; ++j) estimates.columnValues[j] = 0.0;
  // With activeColumns 0, 2, 3 of 4 columns, estimate 1 lands in column 2 and column 1 keeps its
  // 0.
  for (int32_t jj = 0; jj < spec.activeCount; ++jj) {
    const int32_t column = spec.activeColumns[jj];
    columnEstimates[column] = initial[jj];
    if (view.standardErrors != nullptr) columnErrors[column] = view.standardErrors[jj];
  }
  view.columnEstimates = columnEstimates;
  view.columnStandardErrors = columnErrors;
}

// The index is used unchecked and must be 0 or 1.
const CfModelSpecRecord* modelSpecRecord(const core::FitState* state, int32_t component) {
  return &state->estimation.components[component].spec.record;
}

const CfEstimatesView* estimatesView(const core::FitState* state, int32_t component) {
  return &state->estimation.components[component].estimates.view;
}

}  // namespace clustfit::estimation
