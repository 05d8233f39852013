// geeStart and geeIterate. Each update except the first is preceded by a fresh estimate of the
// working correlation; the convergence test runs from the last parameter to the first and stops
// at the first that has not converged.
#include "engine/estimation/gee_iteration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/core/message_reporting.h"
#include "engine/estimation/alr_alternation.h"
#include "engine/estimation/components.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

using core::FitState;
using workers::TaskCode;

// Reports only, and changes no state: each caller goes on to return ok, so running out of updates
// leaves the last estimates in place instead of failing the fit.
void warnNotConverged(FitState* state) {
  core::reportMessage(state,
                      CLUSTFIT_SEVERITY_NOTE,
                      CLUSTMSG_GEECONVERGE_FAILURE,
                      core::intArg(state->options->maxIterations));
}

// The change of a parameter as the convergence test measures it: relative to the estimate, or
// absolute for an estimate near zero.
double parameterChange(double beta, double delta) {
  // In the unconstrained scoringUpdate beta already includes delta when this runs, so the change
  // is relative to the new estimate. For beta 2 and delta 0.001 it is 0.0005; for beta 0.005 it is
  // the plain 0.001 and not 0.2. The floor also keeps a zero estimate out of the division.
  return std::fabs(beta) >= kRelativeChangeFloor ? std::fabs(delta / beta) : std::fabs(delta);
}

// Tells the host how far iteration `i` got: the largest parameter change against the criterion.
void reportIteration(FitState* state, int32_t i, double c) {
  const EstimationState& est = state->estimation;
  double largest = 0.0;
  for (int32_t j = 0; j < updatedParameterCount(est); ++j) {
    // std::max keeps its first argument when the second is NaN, so a NaN change does not appear in
    // the progress text; allConverged still fails on it.
    largest =
        std::max(largest, parameterChange(est.estimates->parameters[j], est.results->step[j]));
  }
  char text[96];
  const int length = std::snprintf(
      text, sizeof text, "GEE iteration %d: largest change %.3g, criterion %.3g", i, largest, c);
  // snprintf gives a negative value on failure and otherwise the untruncated length, which can
  // exceed the buffer. Hence the cap at 95, the characters that fit in front of the terminating
  // null.
  if (length <= 0) return;
  core::reportProgress(
      state, std::string_view(text, std::min(static_cast<size_t>(length), sizeof text - 1)));
}

bool allConverged(const EstimationState& est, double c) {
  const double* beta = est.estimates->parameters;
  const double* delta = est.results->step;
  // With no parameters the loop does not run and the test passes, so such a fit ends after its
  // first update unless log odds ratios still move.
  for (int32_t j = updatedParameterCount(est) - 1; j >= 0; --j) {
    if (!parameterConverged(beta[j], delta[j], c)) return false;
  }
  return true;
}

// The correlation-moments pass unless the working correlation is the identity; with log odds
// ratios the alpha update instead.
core::Status estimateCorrelation(FitState* state) {
  // Tested first, so an independent structure posts no pass here even when the log odds ratio
  // question below would say yes.
  if (state->estimation.gee.corrType == CLUSTFIT_CORR_INDEPENDENT) return core::Status::ok();
  if (fitsLogOddsRatios(state)) return runTask(state, TaskCode::kAlrUpdate);
  return runTask(state, TaskCode::kCorrelationMoments);
}

}  // namespace

int32_t updatedParameterCount(const EstimationState& est) {
  // reportIteration and allConverged both take their range from here, so the progress text and the
  // test cover the same parameters.
  return est.spec->multinomial ? est.shape->parameterCount : est.spec->activeCount;
}

bool parameterConverged(double beta, double delta, double c) {
  // The bound is inclusive, and a NaN change compares false, so it counts as not converged.
  return parameterChange(beta, delta) <= c;
}

core::Status prepareGee(FitState* state) {
  EstimationState& est = state->estimation;
  const FitOptions* options = state->options;
  GeeState& gee = est.gee;
  ComponentResults& results = *est.results;
  EstimatesRecord& estimates = *est.estimates;
  // Without a repeated effect the corrType and corrDim of the options are ignored: the fit is
  // independent with dimension 1.
  gee.corrType = options->repeated ? options->corrType : CLUSTFIT_CORR_INDEPENDENT;
  gee.corrDim = options->repeated ? std::max(options->corrDim, 1) : 1;
  gee.iterations = 0;
  gee.converged = 0;
  gee.formed = 0;
  const int32_t p = est.spec->activeCount;
  const int32_t d = gee.corrDim;
  const int64_t packedP = linalg::packed_size(p);
  const int64_t packedD = linalg::packed_size(d);
  // The chain stops at the first buffer that cannot be had. scoringUpdate later checks the
  // capacities of step, informationWork and pivots, and foldScoreSums copies the independence
  // information only if its buffer holds packedP values. Pivots serve either order, p or d. The
  // cast comes before the product so that d * (d + 10) is formed in 64 bits; d = 4 asks for 56
  // elements.
  const bool ok =
      ensureBuffer(state, results.step, results.stepCapacity, p) &&
      ensureBuffer(state, results.informationWork, results.informationWorkCapacity, packedP) &&
      ensureBuffer(state, results.pivots, results.pivotsCapacity, std::max(p, d)) &&
      ensureBuffer(state,
                   results.independenceInformation,
                   results.independenceInformationCapacity,
                   packedP) &&
      ensureBuffer(state,
                   gee.correlationWork,
                   gee.correlationWorkCapacity,
                   static_cast<int64_t>(d) * (d + 10)) &&
      ensureBuffer(state, gee.identityCorrelation, gee.identityCorrelationCapacity, packedD) &&
      ensureBuffer(state, estimates.modelCovariance, estimates.modelCovarianceCapacity, packedP) &&
      ensureBuffer(
          state, estimates.modelStandardErrors, estimates.modelStandardErrorsCapacity, p) &&
      ensureBuffer(
          state, estimates.empiricalCovariance, estimates.empiricalCovarianceCapacity, packedP) &&
      ensureBuffer(
          state, estimates.empiricalStandardErrors, estimates.empiricalStandardErrorsCapacity, p);
  if (!ok) return core::Status(CLUSTMSG_NOMEMORY);
  // Only the lower triangle is stored: d = 2 writes 1 for (0,0), 0 for (1,0) and 1 for (1,1).
  for (int32_t j = 0; j < d; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      gee.identityCorrelation[linalg::packed_index(j, k)] = j == k ? 1.0 : 0.0;
    }
  }
  for (int32_t j = 0; j < p; ++j) results.step[j] = 0.0;
  const double m = missingValue();
  // These three point into worker slot 0 after a fold and are not owned here. While score or
  // information is null, scoringUpdate refuses to run.
  results.score = nullptr;
  results.information = nullptr;
  results.meat = nullptr;
  results.geeScale = m;
  results.secondScale = m;
  results.exchangeableAlpha = m;
  results.ridge = 0.0;
  results.quasiLikelihood = m;
  // An alias of the buffer filled above, so it has to be set after ensureBuffer. Other structures
  // start at null because nothing has been estimated yet.
  results.commonCorrelation =
      gee.corrType == CLUSTFIT_CORR_INDEPENDENT ? gee.identityCorrelation : nullptr;
  estimates.dispersion = m;
  estimates.qic = m;
  estimates.qicu = m;
  estimates.traceHIV = m;
  estimates.empiricalFormed = 0;
  gee.logOddsRatioCount = 0;
  if (fitsLogOddsRatios(state)) CLUSTFIT_RETURN_IF_ERROR(prepareLogOddsRatios(state));
  // Means kept by an earlier fit belong to its rows.
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    workers::forgetKeptMeans(&state->workerSlots[i]);
  }
  return core::Status::ok();
}

void geeStart(FitState* state) {
  EstimationState& est = state->estimation;
  const FitOptions* options = state->options;
  const ModelSpec& spec = *est.spec;
  double* beta = est.estimates->parameters;
  const bool intercept =
      !options->noIntercept && spec.activeCount > 0 && spec.activeColumns[0] == 0;
  if (options->initialInterceptGiven > 0 && intercept) beta[0] = options->initialIntercept;
  if (fitsLogOddsRatios(state)) startLogOddsRatios(state);
  if (options->initialCount <= 0 || options->initialValues == nullptr) return;
  const int32_t designColumns = est.shape->designColumns;
  // Two indices run here: column walks the design, next walks the packed active parameters. With
  // an intercept, parameterActive "1101" and values a, b, c, a goes to beta[1], b is dropped with
  // its aliased column, and c goes to beta[2].
  int32_t next = intercept ? 1 : 0;
  for (int32_t i = 0; i < options->initialCount; ++i) {
    const int32_t column = intercept ? i + 1 : i;
    if (column >= designColumns || next >= spec.activeCount) break;
    if (spec.parameterActive[column] == '0') continue;
    beta[next++] = options->initialValues[i];
  }
}

core::Status geeIterate(FitState* state, bool start) {
  EstimationState& est = state->estimation;
  const int32_t limit = state->options->maxIterations;
  const double c = state->options->convergence;
  if (start) geeStart(state);
  // No pass is posted in this case, so the starting values stand as the estimates.
  if (limit < 1) {
    warnNotConverged(state);
    return core::Status::ok();
  }
  // Update 1 thus already works with a correlation estimated at the starting values.
  CLUSTFIT_RETURN_IF_ERROR(estimateCorrelation(state));
  for (int32_t i = 1;; ++i) {
    CLUSTFIT_RETURN_IF_ERROR(runTask(state, TaskCode::kGeeUpdate));
    est.gee.iterations = i;
    reportIteration(state, i, c);
    // The log odds ratios are tested only once the regression parameters have passed; both must
    // hold.
    if (allConverged(est, c) && (!fitsLogOddsRatios(state) || logOddsRatiosConverged(state, c))) {
      est.gee.converged = 1;
      return core::Status::ok();
    }
    // Checked before the correlation is estimated again, so after the last allowed update the
    // correlation is still the one that update used. A limit of 1 gives one update.
    if (i + 1 > limit) {
      warnNotConverged(state);
      return core::Status::ok();
    }
    CLUSTFIT_RETURN_IF_ERROR(estimateCorrelation(state));
  }
}

}  // namespace clustfit::estimation
