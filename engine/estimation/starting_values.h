// Starting values of the initial model: the least-squares coefficients of the aliasing sweep
// and, for a free scale parameter, a start from the deviance at those coefficients; and the
// overall starting mean from which a failed fit restarts.
#pragma once

#include "engine/core/fit_state.h"

namespace clustfit::estimation {

// The starting mean of a non-multinomial response: Sum events / Sum trials with events/trials
// data (0 when intake counted none), else Sum w y / Sum w (frequencies included).
double startingMean(const core::FitState* state);

// Fills the current component's parameter vector: the coefficients of the swept cross
// products in the order of the estimable columns, then the scale start (negative binomial 0;
// normal and inverse Gaussian b, gamma 1/b, with b = deviance / Sum w at scale 1 from one
// objective pass, 1 when that deviance is missing or not positive). Multinomial models take
// multinomialStartingValues. Gives false when the
// optimizer cannot be set up; the caller reports it.
[[nodiscard]] bool startingValues(core::FitState* state);

}  // namespace clustfit::estimation
