// The GEE scoring iteration of the response model: the working correlation is re-estimated by
// moments (the correlation-moments pass) before every Fisher-scoring update of the regression
// parameters (the GEE update pass and its fold's scoringUpdate), until every parameter's change
// passes the convergence test or maxIterations updates have run. Fit thread only; the workers serve
// the passes.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// The parameters a scoring update moves: the active design columns, or the cutpoints and
// slopes of a cumulative multinomial model.
int32_t updatedParameterCount(const EstimationState& est);

// Parameters change their test from relative to absolute below this magnitude.
inline constexpr double kRelativeChangeFloor = 0.0078125;

// Readies the GEE part of the current (response) component after the initial model: the
// working correlation in effect (independence without a subject effect), its dimension, the
// fit's buffers, and the results reset to "not formed". Gives 0, or CLUSTMSG_NOMEMORY (not
// reported).
core::Status prepareGee(core::FitState* state);

// Starting values of the iteration: the initial intercept and the initial values of the
// options replace the initial model's estimates where given (aliased columns skipped).
void geeStart(core::FitState* state);

// The iteration, with geeStart first when `start` is set. Gives 0 when it converged or ran out
// of iterations (CLUSTMSG_GEECONVERGE_FAILURE reported as a warning with maxIterations); a
// worker error the fold reported; -1 after a failed update or estimator (reported); or the
// unreported status of a task that could not be posted or failed without a named code.
core::Status geeIterate(core::FitState* state, bool start);

// True when parameter j with estimate beta and step delta passes the test with criterion c:
// |delta / beta| <= c when |beta| >= 0.0078125, else |delta| <= c.
bool parameterConverged(double beta, double delta, double c);

}  // namespace clustfit::estimation
