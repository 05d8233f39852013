// Cumulative multinomial models fitted by GEE with one global log odds ratio between the
// cumulative indicators of different rows of a cluster: alpha and the cutpoints and slopes
// alternate (an alpha step, then a Fisher-scoring step over all k parameters) from the initial
// model's estimates until both pass the convergence test; then the model-based covariance
// H^-1 (dispersion 1), the joint sandwich of (beta, alpha) and QIC. Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// The fit after the initial model (estimates in cumulative intercepts). Gives 0 (also when the
// iteration ran out, with CLUSTMSG_GEECONVERGE_FAILURE reported), a reported failure, or an
// unreported status (CLUSTMSG_NOMEMORY, a task that failed without a named code).
core::Status fitCumulativeOddsRatios(core::FitState* state);

// The fold of the multinomial GEE update pass: the sums over the k parameters and, when
// `status` is 0, the scoring step beta += H^-1 U. A singular or indefinite H reports
// CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN.
core::Status foldCumulativeUpdate(core::FitState* state, int32_t status);

// The fold of the multinomial covariance pass with the global log odds ratio.
void foldCumulativeCovariance(core::FitState* state);

}  // namespace clustfit::estimation
