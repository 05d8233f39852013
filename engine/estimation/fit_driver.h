// fitModel, entry point slot 7: one whole fit after readObservations: the initial model (a
// generalized linear model under independence fitted by maximum likelihood through the host
// optimizer), then the GEE iteration from its estimates, the model-based and (with a subject
// effect) empirical covariances and the fit criteria. Without a subject effect every
// observation is a cluster of its own under independence.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Gives 0 on success (also when the iteration did not converge: CLUSTMSG_GEECONVERGE_FAILURE
// is a warning); 1 when the initial model cannot be fitted (CLUSTMSG_GLMSTARTFAIL reported);
// -1 when memory is exhausted or a pass or update fails (reported: CLUSTMSG_NOMEMORY,
// CLUSTMSG_BADDATA, CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN, CLUSTMSG_FITFAIL); the worker error
// the fold reported; or the status of a GEE task that failed without a named code (reported as
// CLUSTMSG_NOMEMORY or CLUSTMSG_FITFAIL). A multinomial response is fitted under independence:
// its initial model gives the estimates, followed by their covariances. Fits with log odds
// ratios or a missingness model end after the initial model. Host thread only; the workers must
// hold the rows of the last readObservations.
core::Status fitModel(core::FitState* state);

// What fitModel sets up before its first pass: the component, the shape from the intake totals,
// the family and the parameter buffers. Deterministic from the options and the intake, so a
// process that runs passes for another's fit over rows of its own makes the same records.
// False when memory is short (not reported).
bool prepareFitRecords(core::FitState* state);

}  // namespace clustfit::estimation
