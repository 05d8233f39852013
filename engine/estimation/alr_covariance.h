// The covariance of an alternating logistic regression fit: model-based from the beta
// information with dispersion 1 (or the fixed scale squared), and the joint empirical
// covariance of (beta, alpha). Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Doubles of the work area alrFinalCovariance uses for p regression and q log odds ratio
// parameters (held in GeeState::alphaWork).
int64_t alphaCovarianceWorkSize(int32_t p, int32_t q);

// After the covariance pass with log odds ratios: finalCovariance for the beta block, then the
// joint sandwich V = B M B' of order n = p + q with
//   B = [[H^-1, 0], [-I_a^-1 C H^-1, I_a^-1]],
// H the beta information, I_a the alpha information, C the alpha-beta cross derivative and M the
// joint middle matrix. V and its standard errors (p + q) replace the empirical covariance; beta's
// unswept pivots keep standard error 0 and zero rows and columns. An alpha information that
// cannot be inverted reports CLUSTMSG_ERROR_LOGOR_UPDATE and gives -1; CLUSTMSG_NOMEMORY (not
// reported) when the sums or buffers are missing.
core::Status alrFinalCovariance(core::FitState* state);

// The joint sandwich alone, for p = oddsRatioRegressionCount parameters, from the inverse
// information finalCovariance (or its multinomial counterpart) left in
// ComponentResults::informationWork with its pivot status in parameterStatus. Statuses as above.
core::Status jointOddsRatioCovariance(core::FitState* state);

}  // namespace clustfit::estimation
