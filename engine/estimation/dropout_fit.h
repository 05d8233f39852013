// Weighting for dropout: the dropout model (component 1, a logistic regression of "visit
// observed" over the visits at risk, fitted by the optimizer on the missingness view), the
// inverse-probability weights it gives every row, and the covariance of the weighted GEE fit
// adjusted for the estimated dropout model. Fit thread only.
#pragma once

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Fits the dropout model, keeps its estimates, covariance and standard errors in component 1
// and writes every worker's row weights; component 0 is current again afterwards. Gives 0; 1
// after CLUSTMSG_GLMSTARTFAIL (the dropout model could not be fitted); a reported failure
// otherwise.
core::Status fitDropoutModel(core::FitState* state);

// The covariance of the weighted fit at the final estimates: the covariance pass over the
// weighted rows gives H, M, I = sum f S S' and C = sum f l S' (S the clusters' dropout scores),
// the middle matrix becomes M* = M - C I^-1 C' (M when I is singular), and the empirical
// covariance H^-1 M* H^-1. No model-based covariance is shown for such a fit. Gives 0 or the
// failure (reported or named).
core::Status weightedFinalCovariance(core::FitState* state);

}  // namespace clustfit::estimation
