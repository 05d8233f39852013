// The covariances of the GEE estimates and the quasi-likelihood fit criteria, formed once the
// iteration has ended (converged or not) from the sums of the covariance pass:
// model-based phi H^-1 and, with a subject effect, the empirical sandwich H^-1 M H^-1, then
// QIC and QICu from the independence-information pass. Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// The dispersion phi of the model-based covariance: under independence the Pearson chi-square
// over N - k (k the mean parameters; N when that is not positive; missing with a missing
// Pearson sum), otherwise the GEE scale of the correlation-moments pass; a fixed scale s gives s^2
// (not for the negative binomial).
double modelDispersion(const core::FitState* state);

// H^-1 of packed H (order p = the active parameters) into `inverse` by sweeping every pivot with
// tolerance singular H_ii (1 when H_ii <= 0); a pivot left unswept keeps '0' in
// est.parameterStatus and gets a zero diagonal. Fit thread.
void sweepInformation(EstimationState& est, const double* h, double* inverse);

// Sweeps H (every pivot with tolerance singular H_ii, 1 when H_ii <= 0); pivots left unswept
// and parameters whose variance is not positive (or whose phi is missing or not positive) get
// standard error 0 and zero rows and columns of H^-1. Model-based covariance phi H^-1 (every
// element missing when phi is; H^-1 itself while a score-test workspace exists); with a subject
// effect the empirical covariance and standard errors. Gives 0, or CLUSTMSG_NOMEMORY (not
// reported) when the buffers are missing.
core::Status finalCovariance(core::FitState* state);

// Runs the independence pass for the quasi-likelihood Q and H_I, then QICu = 2(-Q/s + p) and
// QIC = 2(-Q + trace(H_I V))/s with s the dispersion (a fixed scale: its square, the gamma its
// reciprocal) and V the usual empirical sandwich (also under a small-sample correction); both
// missing when Q or s is missing, s is not positive or V was not formed. Gives 0 or the status of
// the pass.
core::Status fitCriteria(core::FitState* state);

}  // namespace clustfit::estimation
