// Fit statistics of the initial model (without a subject effect): -2 log likelihood with the
// data-only terms, AIC, AICC, BIC, deviance, Pearson chi-square, their degrees of freedom and
// the scale.
#pragma once

#include "engine/core/fit_state.h"

namespace clustfit::estimation {

// Forms the statistics of the current component from its folded objective, Pearson and
// deviance sums at the optimizer's solution; every statistic that cannot be formed is missing.
void initialFitStatistics(core::FitState* state);

// Standard errors of the current component: square roots of the covariance diagonal (0 where
// the covariance was not formed or the diagonal is not positive).
void initialStandardErrors(core::FitState* state);

}  // namespace clustfit::estimation
