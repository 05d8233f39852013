// The small-sample corrected sandwiches (Mancl-DeRouen, Kauermann-Carroll) of a GEE fit with a
// subject effect. The covariance pass forms the corrected middle matrix M* beside M, with the
// clusters' leverages taken from the H^-1 of the last scoring update (the estimates then move by
// less than the convergence criterion); the empirical covariance becomes H^-1 M* H^-1 unless a
// cluster's leverage reaches 1, in which case the usual sandwich stands for the whole fit. Fit
// thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Before the covariance pass of the fit: clears what an earlier fit left of a correction and,
// when the options ask for one (and a subject effect exists), makes the Cholesky factor C of H^-1
// = C C' (dense; unswept pivots and non-positive variances zeroed in H^-1) of the information
// the last scoring update folded; without
// any update a plain covariance pass gives that information first. Sets est.gee.sandwich to the
// correction the covariance pass is to form. Gives 0, CLUSTMSG_NOMEMORY (not reported) or the
// status of that pass.
core::Status prepareCorrectedSandwich(core::FitState* state);

// After finalCovariance: with `sandwich` (CLUSTFIT_SANDWICH_*) not the usual one and every
// cluster corrected, keeps the usual sandwich in estimates.robustCovariance and replaces the
// empirical covariance and standard errors by H^-1 M* H^-1 with the H^-1 finalCovariance left in
// results.informationWork (same zero rows, columns and standard errors as the usual one).
// Otherwise records the clusters that could not be corrected and leaves the usual sandwich.
void applyCorrectedSandwich(core::FitState* state, int32_t sandwich);

}  // namespace clustfit::estimation
