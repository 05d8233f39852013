// The alternation mirrors that of binary alternating logistic regressions, over the k
// parameters of the cumulative model (L - 1 cutpoints, then the slopes) rather than the active
// design columns. QIC takes the information under independence from the independence
// covariance pass at the final estimates, run before the covariance pass whose sums the
// covariances read.
#include "engine/estimation/cumulative_odds_ratio_fit.h"

#include <cstring>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alr_alternation.h"
#include "engine/estimation/alr_covariance.h"
#include "engine/estimation/components.h"
#include "engine/estimation/fold_rules_internal.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/estimation/multinomial_fit.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

int32_t parameterCount(const FitState* state) { return state->estimation.shape->parameterCount; }

// Passes when both halves of the alternation have settled: each of the k parameters against its
// entry in the step array, then the log odds ratios. The scan stops at the first parameter that
// still moves, so the log odds ratios are looked at when every parameter has passed.
bool parametersConverged(const FitState* state, double c) {
  const EstimationState& est = state->estimation;
  const double* beta = est.estimates->parameters;
  const double* delta = est.results->step;
  for (int32_t j = parameterCount(state) - 1; j >= 0; --j) {
    if (!parameterConverged(beta[j], delta[j], c)) return false;
  }
  return logOddsRatiosConverged(state, c);
}

void warnNotConverged(FitState* state) {
  core::reportMessage(state,
                      CLUSTFIT_SEVERITY_NOTE,
                      CLUSTMSG_GEECONVERGE_FAILURE,
                      core::intArg(state->options->maxIterations));
}

// Alpha steps alternating with scoring steps, alpha first.
core::Status iterate(FitState* state) {
  EstimationState& est = state->estimation;
  const int32_t limit = state->options->maxIterations;
  const double c = state->options->convergence;
  // With a limit of 0 no update task runs, so the covariances are later formed at the starting
  // values; running out of iterations is a note, not a failure.
  if (limit < 1) {
    warnNotConverged(state);
    return core::Status::ok();
  }
  // This first alpha step stands outside the loop so that a scoring step follows each alpha step.
  // A limit of 2 without convergence runs alpha, beta, alpha, beta.
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kAlrUpdate));
  for (int32_t i = 1;; ++i) {
    CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kGeeUpdate));
    est.gee.iterations = i;
    if (parametersConverged(state, c)) {
      est.gee.converged = 1;
      return core::Status::ok();
    }
    // Tested before the next alpha step, so the run ends on a scoring step and alpha is not moved
    // without beta answering it.
    if (i + 1 > limit) {
      warnNotConverged(state);
      return core::Status::ok();
    }
    CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kAlrUpdate));
  }
}

// The information under independence at the current estimates, kept for QIC.
core::Status keepIndependenceInformation(FitState* state) {
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kCumulativeLogitCovariance));
  ComponentResults& results = *state->estimation.results;
  if (results.information == nullptr) return core::Status(CLUSTMSG_NOMEMORY);
  // A copy is needed because the covariance pass that follows forms its own information. The
  // packed triangle for k = 5 is 15 doubles.
  std::memcpy(results.independenceInformation,
              results.information,
              sizeof(double) * static_cast<size_t>(linalg::packed_size(parameterCount(state))));
  return core::Status::ok();
}

}  // namespace

// The sums are folded whatever the status, but a failed pass returns before the scoring step, so
// incomplete sums do not move the estimates.
core::Status foldCumulativeUpdate(FitState* state, int32_t status) {
  foldMultinomialSums(state);
  if (status != 0) return core::Status(status);
  return scoringUpdate(state, parameterCount(state));
}

void foldCumulativeCovariance(FitState* state) {
  foldMultinomialSums(state);
  foldLogOddsRatioSums(state);
}

core::Status fitCumulativeOddsRatios(FitState* state) {
  CLUSTFIT_RETURN_IF_ERROR(prepareGee(state));
  const int32_t k = parameterCount(state);
  if (!ensureMultinomialBuffers(state, k)) return core::Status(CLUSTMSG_NOMEMORY);
  // If the iteration limit is below 1 no scoring step is taken, and the array then holds zeros
  // rather than leftover values.
  for (int32_t j = 0; j < k; ++j) state->estimation.results->step[j] = 0.0;
  startLogOddsRatios(state);
  CLUSTFIT_RETURN_IF_ERROR(iterate(state));
  CLUSTFIT_RETURN_IF_ERROR(keepIndependenceInformation(state));
  CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kCovariance));
  ComponentResults& results = *state->estimation.results;
  if (results.information == nullptr || results.meat == nullptr) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  multinomialCovariance(state);
  CLUSTFIT_RETURN_IF_ERROR(jointOddsRatioCovariance(state));
  multinomialCriteria(state, results.independenceInformation);
  // Set last, so an early return above does not mark the results as formed. It says nothing of
  // convergence, which gee.converged records.
  state->estimation.gee.formed = 1;
  return core::Status::ok();
}

}  // namespace clustfit::estimation
