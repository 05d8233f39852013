// fitModel: family and sizes, the likelihood constant and the cross products from the data,
// the aliasing sweep, the starting values, the optimizer run with its mean-range check and one
// restart from the overall mean, the fit statistics and the covariance of the initial model;
// then the GEE iteration, the final covariances and the fit criteria.
#include "engine/estimation/fit_driver.h"

#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alias_sweep.h"
#include "engine/estimation/alr_alternation.h"
#include "engine/estimation/alr_covariance.h"
#include "engine/estimation/components.h"
#include "engine/estimation/corrected_sandwich.h"
#include "engine/estimation/cumulative_odds_ratio_fit.h"
#include "engine/estimation/dropout_fit.h"
#include "engine/estimation/estimates_view.h"
#include "engine/estimation/final_covariance.h"
#include "engine/estimation/fit_statistics.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/estimation/multinomial_fit.h"
#include "engine/estimation/optimizer_run.h"
#include "engine/estimation/starting_values.h"
#include "engine/estimation/task_posting.h"
#include "engine/families/family_choice.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

constexpr int64_t kEventsTrialsBlockBytes = 256;
// The initial model did not converge; its message is in the journal and the entry point gives
// this code.
constexpr core::Status kInitialFitFailed{1};

core::Status report(FitState* state, int32_t code, core::Status status) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, code);
  return status;
}

// A failed start pass: a worker error was reported by the fold already; anything else is a
// shortage of resources.
core::Status startPassFailure(FitState* state, core::Status status) {
  if (isNamedWorkerError(status.code())) return core::kAlreadyReported;
  return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
}

// The shape from the intake layout and totals, and the per-fit fields of the records.
void prepareComponent(FitState* state) {
  const FitOptions* options = state->options;
  const intake::IntakeTotals& totals = state->intake.totals;
  EstimationState& est = state->estimation;
  ModelShape& shape = *est.shape;
  shape = ModelShape{};
  shape.designColumns = options->layout.designColumns;
  shape.workerCount = state->firstView.threadCount;
  shape.designPackedSize = linalg::packed_size(shape.designColumns);
  shape.augmentedPackedSize = linalg::packed_size(shape.designColumns + 1);
  shape.levelCount = state->intake.responseLevelCount;
  shape.observationsUsed = static_cast<double>(totals.frequencyUsed);
  shape.sumWeight = totals.sumFW;
  shape.sumWeightY = totals.sumFWY;
  shape.sumEvents = totals.eventsSum;
  shape.sumTrials = totals.trialsSum;

  ComponentResults& results = *est.results;
  results.objective = missingValue();
  results.likelihoodConstant = 0.0;
  results.pearson = missingValue();
  results.deviance = missingValue();
  results.scaleValue = options->fixedScale ? options->scaleValue : -1.0;
  results.faultFlag = 0;
  results.optimizerSucceeded = 0;
  results.crossProducts = nullptr;

  EstimatesRecord& estimates = *est.estimates;
  estimates.covarianceFormed = 0;
  estimates.likelihood = missingValue();
  const double m = missingValue();
  estimates.fitStatistics = CfFitStatistics{m, m, m, m, m, m, m, m, m, m, m};
  estimates.degreesOfFreedom = m;
  estimates.scale = m;
  est.spec->recordFirstPivot = 1;
}

// Family, link and the initial parameter count.
void chooseModelFamily(FitState* state) {
  EstimationState& est = state->estimation;
  ModelSpec& spec = *est.spec;
  ModelShape& shape = *est.shape;
  const int32_t levels = state->intake.responseLevelCount;
  const int32_t reference = state->intake.responseReferenceLevel;
  const families::FamilyRequest request{state->options->distribution,
                                        state->options->link,
                                        state->options->fixedScale != 0,
                                        levels,
                                        reference >= 0 && reference < levels ? reference
                                        : levels > 0                         ? levels - 1
                                                                             : 0,
                                        shape.designColumns};
  families::FamilySelection selection{};
  families::chooseFamily(request, &selection);
  spec.distribution = selection.distribution;
  spec.link = selection.link;
  spec.canonicalLink = selection.canonicalLink;
  spec.hasScale = selection.hasScale;
  spec.freeScaleCount = selection.freeScaleCount;
  spec.ops = selection.ops;
  spec.multinomial = selection.multinomial;
  spec.multinomialInfo = selection.multinomialInfo;
  est.hasScale = selection.hasScale;
  shape.parameterCount = selection.initialParameterCount;
  shape.meanParameterCount = selection.meanParameterCount;
  shape.parameterPackedSize = linalg::packed_size(shape.parameterCount);
}

// The buffers of k parameters, status strings filled with '0'.
bool allocateBuffers(FitState* state) {
  EstimationState& est = state->estimation;
  ModelSpec& spec = *est.spec;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const int32_t k = est.shape->parameterCount;
  const FitOptions* options = state->options;
  bool ok = ensureBuffer(state, estimates.parameters, estimates.parametersCapacity, k + 1) &&
            ensureBuffer(state, results.work, results.workCapacity, 2 * k) &&
            ensureBuffer(state, results.packed, results.packedCapacity, linalg::packed_size(k)) &&
            ensureBuffer(state, est.parameterStatus, est.parameterStatusCapacity, k + 1) &&
            ensureBuffer(state, spec.parameterActive, spec.parameterActiveCapacity, k + 1) &&
            ensureBuffer(state, spec.work, spec.workCapacity, k + 1) &&
            ensureBuffer(state, est.lastEvaluated, est.lastEvaluatedCapacity, k + 1);
  if (ok && options->corrType == CLUSTFIT_CORR_LOGOR) {
    ok = ensureBuffer(
        state, estimates.logOddsRatios, estimates.logOddsRatiosCapacity, options->corrParam);
  }
  if (ok && spec.multinomial && spec.multinomialInfo.workMatrixOrder > 0) {
    const int32_t order = spec.multinomialInfo.workMatrixOrder;
    ok = ensureBuffer(state,
                      spec.multinomialWork,
                      spec.multinomialWorkCapacity,
                      static_cast<int64_t>(order) * order);
    if (ok) families::fillCumulativeWorkMatrix(order, spec.multinomialWork);
  }
  if (ok && options->eventsTrials) {
    int64_t capacity = est.eventsTrialsBlock != nullptr ? kEventsTrialsBlockBytes : 0;
    ok = ensureBuffer(state, est.eventsTrialsBlock, capacity, kEventsTrialsBlockBytes);
  }
  if (!ok) return false;
  std::memset(est.parameterStatus, '0', static_cast<size_t>(k));
  est.parameterStatus[k] = '\0';
  std::memset(spec.parameterActive, '0', static_cast<size_t>(k));
  spec.parameterActive[k] = '\0';
  for (int32_t j = 0; j <= k; ++j) estimates.parameters[j] = 0.0;
  return true;
}

// The parameter count of a multinomial model from the estimable count.
void settleParameterCount(FitState* state) {
  EstimationState& est = state->estimation;
  const ModelSpec& spec = *est.spec;
  ModelShape& shape = *est.shape;
  const int32_t estimable = est.estimates->estimableCount;
  if (spec.multinomial) {
    const int32_t levels = spec.multinomialInfo.levelCount;
    shape.parameterCount =
        spec.multinomialInfo.generalizedLogit ? (levels - 1) * estimable : estimable + levels - 2;
  }
  shape.meanParameterCount = shape.parameterCount - spec.freeScaleCount;
  shape.parameterPackedSize = linalg::packed_size(shape.parameterCount);
}

bool needsMeanRangeCheck(const ModelSpec& spec) {
  if (spec.canonicalLink) return false;
  switch (spec.distribution) {
    case families::DistributionCode::kPoisson:
    case families::DistributionCode::kBinary:
    case families::DistributionCode::kBinomial:
    case families::DistributionCode::kInverseGaussian:
    case families::DistributionCode::kNegativeBinomial:
      return true;
    default:
      return false;
  }
}

// The restart's intercept: g(starting mean), or none when that is missing (the log link is
// not evaluated at a mean that is not positive).
double restartIntercept(const ModelSpec& spec, double mean) {
  if (isMissing(mean)) return mean;
  if (spec.link == families::LinkCode::kLog && !(mean > 0.0)) return missingValue();
  return spec.ops.linkFn != nullptr ? spec.ops.linkFn(mean) : missingValue();
}

// The initial model's Pearson and deviance sums are read by its own fit statistics (a fit
// without repeated measures) and by the dispersion of a GEE under independence; for any other
// fit the optimizer's passes leave them out.
bool runInitialOptimizer(FitState* state) {
  const FitOptions* options = state->options;
  const bool statisticsRead = !options->repeated || options->corrType == CLUSTFIT_CORR_INDEPENDENT;
  return statisticsRead ? runOptimizer(state) : runOptimizerWithoutStatistics(state);
}

// The optimizer run, the mean-range check, and one restart from the
// intercept-only start. Gives ok, kInitialFitFailed (reported) or kAlreadyReported.
core::Status fitInitialModel(FitState* state, double startMean) {
  EstimationState& est = state->estimation;
  const ModelSpec& spec = *est.spec;
  if (!setupOptimizer(state)) {
    return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
  }
  bool fitted = runInitialOptimizer(state);
  if (fitted && needsMeanRangeCheck(spec)) {
    fitted = runTask(state, TaskCode::kMeanRangeCheck).isOk();
  }
  if (fitted) return core::Status::ok();
  if (spec.multinomial) return report(state, CLUSTMSG_GLMSTARTFAIL, kInitialFitFailed);

  double* beta = est.estimates->parameters;
  for (int32_t j = 0; j <= est.shape->parameterCount; ++j) beta[j] = 0.0;
  if (!state->options->noIntercept && spec.activeCount > 0 && spec.activeColumns[0] == 0) {
    const double intercept = restartIntercept(spec, startMean);
    if (!isMissing(intercept)) beta[0] = intercept;
  }
  if (!setupOptimizer(state)) {
    return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
  }
  if (!runInitialOptimizer(state)) {
    return report(state, CLUSTMSG_GLMSTARTFAIL, kInitialFitFailed);
  }
  return core::Status::ok();
}

// A GEE step that failed without a report of its own (a task that could not be posted, or a
// worker failure without a named code) is reported here, once.
core::Status geeFailure(FitState* state, core::Status status) {
  if (status.isAlreadyReported() || isNamedWorkerError(status.code())) return status;
  core::reportMessage(state,
                      CLUSTFIT_SEVERITY_ERROR,
                      status.code() == CLUSTMSG_NOMEMORY ? CLUSTMSG_NOMEMORY : CLUSTMSG_FITFAIL);
  return status;
}

// The GEE passes of this build cover the univariate families with the moment-estimated or
// fixed working correlations, weighted for dropout or not, and binary responses with log odds
// ratios (unweighted); multinomial responses have passes of their own, and such fits end with
// the initial model.
bool geePassesApply(const FitState* state) {
  const FitOptions* options = state->options;
  const ModelSpec& spec = *state->estimation.spec;
  if (options->corrType == CLUSTFIT_CORR_LOGOR) {
    const bool binary = spec.distribution == families::DistributionCode::kBinary ||
                        spec.distribution == families::DistributionCode::kBinomial;
    return binary && !options->eventsTrials && !options->missModel;
  }
  return !spec.multinomial;
}

// The GEE part: the iteration from the initial model's estimates, the covariance pass at the
// final estimates, the covariances and the criteria.
core::Status fitGee(FitState* state) {
  if (const core::Status status = prepareGee(state); status.failed()) {
    return geeFailure(state, status);
  }
  if (const core::Status status = geeIterate(state, /*start=*/true); status.failed()) {
    return geeFailure(state, status);
  }
  // Without any update (maxIterations below 1) no working correlation has been estimated yet;
  // the covariance is then taken with the one of the initial estimates.
  if (state->estimation.results->commonCorrelation == nullptr && !fitsLogOddsRatios(state)) {
    if (const core::Status status = runTask(state, TaskCode::kCorrelationMoments);
        status.failed()) {
      return geeFailure(state, status);
    }
  }
  if (state->options->missModel) {
    // A fit weighted for dropout has its own covariance and no quasi-likelihood criteria.
    if (const core::Status status = weightedFinalCovariance(state); status.failed()) {
      return geeFailure(state, status);
    }
    state->estimation.gee.formed = 1;
    return core::Status::ok();
  }
  if (const core::Status status = prepareCorrectedSandwich(state); status.failed()) {
    state->estimation.gee.sandwich = CLUSTFIT_SANDWICH_ROBUST;
    return geeFailure(state, status);
  }
  // The correction belongs to this one pass: the score tests' refits take the usual sandwich.
  const int32_t sandwich = state->estimation.gee.sandwich;
  const core::Status pass = runTask(state, TaskCode::kCovariance);
  state->estimation.gee.sandwich = CLUSTFIT_SANDWICH_ROBUST;
  if (pass.failed()) return geeFailure(state, pass);
  const core::Status covariance =
      fitsLogOddsRatios(state) ? alrFinalCovariance(state) : finalCovariance(state);
  if (const core::Status status = covariance; status.failed()) {
    return geeFailure(state, status);
  }
  applyCorrectedSandwich(state, sandwich);
  if (const core::Status status = fitCriteria(state); status.failed()) {
    return geeFailure(state, status);
  }
  state->estimation.gee.formed = 1;
  return core::Status::ok();
}

// A multinomial response: under independence the estimates of the initial model (cumulative
// intercepts from here on) and their covariances; with the global log odds ratio the GEE fit
// from there.
core::Status fitMultinomial(FitState* state) {
  EstimationState& est = state->estimation;
  const families::MultinomialInfo& info = est.spec->multinomialInfo;
  if (!info.generalizedLogit) toCumulativeIntercepts(est.estimates->parameters, info.levelCount);
  keepInitialParameters(state);
  refreshEstimatesView(state);
  const bool oddsRatio =
      state->options->repeated && state->options->corrType == CLUSTFIT_CORR_LOGOR;
  const core::Status status =
      oddsRatio ? fitCumulativeOddsRatios(state) : fitMultinomialIndependence(state);
  refreshEstimatesView(state);
  return status.failed() ? geeFailure(state, status) : status;
}

}  // namespace

bool prepareFitRecords(FitState* state) {
  const FitOptions* options = state->options;
  EstimationState& est = state->estimation;
  selectComponent(state, 0);
  est.singularTolerance = options->singular;
  est.missModel = options->missModel != 0;
  prepareComponent(state);
  chooseModelFamily(state);
  return allocateBuffers(state);
}

core::Status fitModel(FitState* state) {
  if (state == nullptr || state->options == nullptr) return core::Status(CLUSTFIT_HOST_INVALID);
  const FitOptions* options = state->options;
  EstimationState& est = state->estimation;
  if (!prepareFitRecords(state)) return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);

  const families::DistributionCode distribution = est.spec->distribution;
  if (distribution == families::DistributionCode::kNormal ||
      distribution == families::DistributionCode::kPoisson ||
      distribution == families::DistributionCode::kBinary ||
      distribution == families::DistributionCode::kGamma ||
      distribution == families::DistributionCode::kInverseGaussian ||
      distribution == families::DistributionCode::kNegativeBinomial) {
    const core::Status status = runTask(state, TaskCode::kLikelihoodConstant);
    if (status.failed()) return startPassFailure(state, status);
  }
  if (const core::Status status = runTask(state, TaskCode::kStartingValues); status.failed()) {
    return startPassFailure(state, status);
  }
  CLUSTFIT_RETURN_IF_ERROR(aliasSweep(state));
  const double startMean = est.spec->multinomial ? missingValue() : startingMean(state);
  settleParameterCount(state);
  if (!startingValues(state)) {
    return report(state, CLUSTMSG_NOMEMORY, core::kAlreadyReported);
  }

  if (const core::Status status = fitInitialModel(state, startMean); status.failed()) {
    keepInitialParameters(state);
    refreshEstimatesView(state);
    return status;
  }
  if (!options->repeated) {
    // The statistics belong to the solution: evaluate there when the last pass was elsewhere.
    if (!resultsAtOptimizerPoint(state)) static_cast<void>(runTask(state, TaskCode::kObjective));
    initialFitStatistics(state);
  }
  if (!options->repeated || options->initialModelResults) {
    initialCovariance(state);
    initialStandardErrors(state);
  }
  if (est.spec->multinomial) return fitMultinomial(state);
  keepInitialParameters(state);
  refreshEstimatesView(state);
  if (!geePassesApply(state)) return core::Status::ok();
  if (options->missModel) CLUSTFIT_RETURN_IF_ERROR(fitDropoutModel(state));
  const core::Status status = fitGee(state);
  refreshEstimatesView(state);
  return status;
}

}  // namespace clustfit::estimation
