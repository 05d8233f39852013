// Worker tasks of cumulative multinomial models fitted by GEE, where every row of a cluster
// becomes the indicators z_i = I(y <= i) of its cutpoints and the indicators of different rows
// meet through one global log odds ratio alpha (Plackett's joint probability with psi =
// exp(alpha)); under independence only the within-row covariances F_s (1 - F_t), s <= t, remain.
// The parameters are the cumulative intercepts theta_0 .. theta_{L-2}, then one slope per active
// design cell after the intercept. A row's cutpoints are taken in order until one leaves
// (meanEpsilon, 1 - meanEpsilon) or fails to increase; the rest of the row enters nothing. The
// passes make their own buffers for d(L - 1) indicators and k parameters and never report.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// The GEE update: per cluster l = D'V^-1 r; information += f D'V^-1 D, score += f l, meat +=
// f l l' (f of the cluster's first row). A cluster whose V cannot be factored adds nothing.
// likelihoodSum is sum f w log P(y). Gives 0, CLUSTMSG_NOMEMORY, or -1 (a cluster larger than
// the dimension, an odds ratio that overflows).
int32_t cumulativeGeeUpdatePass(core::WorkerSlot* slot);

// The alpha update: for every indicator s of a row and t of a later row of the cluster, the
// logistic regression of z_s on z_t with the offset log(Delta / K) (its tangent at meanEpsilon
// below it): alphaScore += A (z_s - M) V, alphaInformation += A M (1 - M) V^2, A = f w of the
// cluster. Pairs with no conditional odds (K Delta zero) add nothing.
int32_t cumulativeOddsRatioUpdatePass(core::WorkerSlot* slot);

// The covariance pass: the information and score of the update pass, the alpha information and
// alpha-beta cross derivative over the same pairs as the alpha update, and the joint middle
// matrix of (beta, alpha). A pair with no conditional odds gives CLUSTMSG_ERROR_LOGOR_ZERODENO.
int32_t cumulativeOddsRatioCovariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
