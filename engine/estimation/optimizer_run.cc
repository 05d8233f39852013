// The optimizer of the initial model. The callbacks copy the optimizer's point into the
// parameter vector the workers read, so a pass always evaluates exactly the point asked for.
#include "engine/estimation/optimizer_run.h"

#include <cstring>

#include "engine/estimation/components.h"
#include "engine/estimation/multinomial_fit.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

// Drives the host optimizer over the parameters of the current model component. setupOptimizer
// gives it bounds, a start and three callbacks; while runOptimizer is under way each callback goes
// through evaluateAt, which posts a worker pass and hands back its objective and status. The final
// point is then copied into the estimates, and initialCovariance asks the same optimizer for the
// matrices. Setup must precede the run and the run the covariance, because the later steps read
// the optimizer and the success flag kept in the shared estimation state.
constexpr double kLargestDouble = 1.7976931348623157e308;
constexpr double kScaleLowerBound = 1e-8;
constexpr double kDefaultFunctionTolerance = 2.107342425544702e-8;
constexpr double kDefaultGradientTolerance = 1e-7;
// Lies outside the codes optimizerCodeSucceeded accepts, so an optimizer without a run operation
// counts as a failed run.
constexpr int32_t kNoRunOperation = -100000;
constexpr int32_t kCovarianceByInverseHessian = 8;
constexpr int32_t kNegativeLogLikelihood = 2;

int32_t evaluateAt(void* backReference, const double* x, TaskCode code) {
  auto* state = static_cast<FitState*>(backReference);
  EstimationState& est = state->estimation;
  const int32_t k = est.shape->parameterCount;
  std::memcpy(est.estimates->parameters, x, sizeof(double) * k);
  // A separate copy is needed because runOptimizer later overwrites the estimates' parameters with
  // the final point; resultsAtOptimizerPoint compares this one to learn where the last pass was
  // made.
  std::memcpy(est.lastEvaluated, x, sizeof(double) * k);
  // The host optimizer reads an int32 status from its callbacks.
  const int32_t status = runTask(state, code).code();
  const double objective = est.results->objective;
  CfOptimizer* optimizer = est.optimizer;
  optimizer->result->objective = objective;
  optimizer->trace->objective = objective;
  ++optimizer->counters.evaluations;
  // setupOptimizer zeroes this count, so a positive value means lastEvaluated was written since
  // the latest setup.
  ++est.callbackCount;
  return status;
}

// Lower and upper bounds of the current component in `lower` and `upper` (k each).
void fillBounds(const FitState* state, double* lower, double* upper) {
  const EstimationState& est = state->estimation;
  const ModelSpec& spec = *est.spec;
  const int32_t k = est.shape->parameterCount;
  for (int32_t j = 0; j < k; ++j) {
    lower[j] = -kLargestDouble;
    upper[j] = kLargestDouble;
  }
  // The free scale is the last parameter: with k = 5 its bound goes to lower[4].
  if (spec.freeScaleCount > 0) {
    lower[k - 1] =
        spec.distribution == families::DistributionCode::kNegativeBinomial ? 0.0 : kScaleLowerBound;
  }
  // For a cumulative model entry 0 stays unbounded and the next levelCount - 2 entries get a lower
  // bound of twice the tolerance. With 4 levels these are entries 1 and 2; with 2 levels there are
  // none.
  if (spec.multinomial && !spec.multinomialInfo.generalizedLogit) {
    const double bound = 2.0 * est.optimizer->control.numbers[CLUSTFIT_OPT_NUM_BOUND_TOLERANCE];
    for (int32_t j = 1; j <= spec.multinomialInfo.levelCount - 2 && j < k; ++j) lower[j] = bound;
  }
}

}  // namespace

int32_t objectiveCallback(void* backReference, const double* x) {
  return evaluateAt(backReference, x, TaskCode::kObjective);
}
int32_t gradientCallback(void* backReference, const double* x) {
  return evaluateAt(backReference, x, TaskCode::kGradient);
}
int32_t hessianCallback(void* backReference, const double* x) {
  return evaluateAt(backReference, x, TaskCode::kHessian);
}

// The codes between the two ranges, 11 to 100, count as failures, and so does every negative code
// except -8 and -12.
bool optimizerCodeSucceeded(int32_t code) {
  return (code >= 0 && code <= 10) || (code >= 101 && code <= 108) || code == -8 || code == -12;
}

// The optimizer is stored before the problem is set, so after a refused problem the next call
// resets this one instead of creating another.
bool setupOptimizer(FitState* state) {
  EstimationState& est = state->estimation;
  CfOptimizer* optimizer = est.optimizer;
  if (optimizer == nullptr) {
    CfOptimizerExtension* extension = state->optimizerExtension;
    if (extension == nullptr) return false;
    optimizer = extension->createOptimizer(extension);
    if (optimizer == nullptr) return false;
    est.optimizer = optimizer;
  } else {
    optimizer->reset(optimizer);
    optimizer->reset(optimizer);
  }
  const CfOptimizerCallbacks callbacks{&objectiveCallback, &gradientCallback, &hessianCallback};
  const int32_t k = est.shape->parameterCount;
  // Both bound arrays borrow the results' work buffer, which must hold 2k doubles: with k = 3,
  // lower takes entries 0 to 2 and upper 3 to 5.
  double* lower = est.results->work;
  double* upper = est.results->work + k;
  fillBounds(state, lower, upper);
  CfOptimizerProblem problem{};
  problem.parameterCount = k;
  problem.lower = lower;
  problem.upper = upper;
  // The start is read from the estimates, so starting values must be in place before setup. The
  // callbacks write their trial points into this same array.
  problem.start = est.estimates->parameters;
  problem.flags &= ~CLUSTFIT_OPT_PROBLEM_STRICT_START;
  problem.gradientAvailable = 1;
  problem.hessianAvailable = 1;
  // evaluateAt casts this pointer straight back to FitState, so it must be the state itself.
  problem.backReference = state;
  if (optimizer->setProblem(optimizer, &problem, &callbacks) != 0) return false;

  // Works on a copy, so the defaults filled in below do not change the fit's options.
  CfOptimizerSettings settings = state->options->optimizerSettings;
  if (isMissing(settings.reals[4])) settings.reals[4] = kDefaultFunctionTolerance;
  if (isMissing(settings.reals[7])) settings.reals[7] = kDefaultGradientTolerance;
  optimizer->applySettings(optimizer, &settings);
  // Added with an OR after the settings are applied, which keeps the other option bits.
  optimizer->control.optionWord |= CLUSTFIT_OPT_OPTION_HALVE_ON_FAILURE;
  optimizer->counters = CfOptimizerCounters{};
  est.callbackCount = 0;
  return true;
}

bool runOptimizer(FitState* state) {
  EstimationState& est = state->estimation;
  CfOptimizer* optimizer = est.optimizer;
  const int32_t code = optimizer->run != nullptr ? optimizer->run(optimizer) : kNoRunOperation;
  const bool succeeded = optimizerCodeSucceeded(code);
  est.results->optimizerSucceeded = succeeded ? 1 : 0;
  const int32_t k = est.shape->parameterCount;
  // The point is taken over even after a failed run. If the optimizer holds no parameters or a
  // different number, the estimates keep what the last callback copied there.
  if (optimizer->parameters != nullptr && optimizer->parameterCount == k) {
    std::memcpy(est.estimates->parameters, optimizer->parameters, sizeof(double) * k);
  }
  return succeeded;
}

bool runOptimizerWithoutStatistics(FitState* state) {
  state->estimation.passesSkipStatistics = true;
  const bool succeeded = runOptimizer(state);
  // Cleared whether or not the run succeeded, so that later passes form the statistics again.
  state->estimation.passesSkipStatistics = false;
  return succeeded;
}

// The comparison is by bytes, so 0.0 and -0.0 count as different points and give false.
bool resultsAtOptimizerPoint(const FitState* state) {
  const EstimationState& est = state->estimation;
  const CfOptimizer* optimizer = est.optimizer;
  const int32_t k = est.shape->parameterCount;
  return optimizer != nullptr && optimizer->parameters != nullptr && est.callbackCount > 0 &&
         std::memcmp(optimizer->parameters, est.lastEvaluated, sizeof(double) * k) == 0;
}

int32_t initialCovariance(FitState* state) {
  EstimationState& est = state->estimation;
  CfOptimizer* optimizer = est.optimizer;
  if (optimizer == nullptr) return 0;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  const ModelSpec& spec = *est.spec;
  const int32_t k = est.shape->parameterCount;
  const int64_t size = linalg::packed_size(k);
  // A failed run drops the parameters kept from an earlier one. Pointer and capacity are cleared
  // together, so the next ensureBuffer cannot take the freed block for usable room. The result is
  // 0 because only a failed Hessian request is signalled by 1 on the optimizer's path.
  if (!results.optimizerSucceeded) {
    if (results.finalParameters != nullptr) {
      host::freeBlock(state->instancePool, results.finalParameters);
    }
    results.finalParameters = nullptr;
    results.finalParametersCapacity = 0;
    return 0;
  }
  // If the buffer cannot be had only this copy is skipped; the covariance is still asked for.
  if (ensureBuffer(state, results.finalParameters, results.finalParametersCapacity, k)) {
    std::memcpy(results.finalParameters, optimizer->parameters, sizeof(double) * k);
  }
  // Cumulative models get their covariance from their own routine, and the optimizer is not asked
  // for a matrix here.
  if (spec.multinomial && !spec.multinomialInfo.generalizedLogit) {
    return cumulativeInitialCovariance(state);
  }

  // Every callback slot is filled, so the optimizer never needs its difference step here.
  optimizer->control.covarianceMethod = kCovarianceByInverseHessian;
  optimizer->control.objectiveKind = kNegativeLogLikelihood;
  if (!ensureBuffer(state, estimates.covariance, estimates.covarianceCapacity, size)) return 0;
  // Zeros and a cleared flag come first, so a failed request leaves a defined matrix marked as not
  // formed rather than one from an earlier fit.
  for (int64_t j = 0; j < size; ++j) estimates.covariance[j] = 0.0;
  estimates.covarianceFormed = 0;
  if (optimizer->covariance(optimizer, CLUSTFIT_OPT_COV_INVERSE) == 0 &&
      optimizer->result->matrix != nullptr) {
    std::memcpy(estimates.covariance, optimizer->result->matrix, sizeof(double) * size);
    estimates.covarianceFormed = 1;
  }
  // Only this request decides the return value; a failed inverse shows in covarianceFormed alone.
  return optimizer->covariance(optimizer, CLUSTFIT_OPT_COV_HESSIAN) == 0 ? 0 : 1;
}

}  // namespace clustfit::estimation
