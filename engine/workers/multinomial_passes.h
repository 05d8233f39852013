// The passes of multinomial responses under independence: the log likelihood with its gradient
// and Hessian for the optimizer, and the covariance pieces (information, score, middle matrix
// and the log likelihood) at the fitted parameters. Cumulative models have the parameters
// theta_0 .. theta_{L-2}, then one slope per active design cell after the intercept, with
// P(y <= i) = G(theta_i + x'beta + offset); generalized logits one block of the active cells per
// level other than the reference, in level order. Worker threads; they never report.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// The optimizer passes (order 0: objective; 1: and gradient; 2: and Hessian) of a multinomial
// model, accumulated as the binomial passes are (sums of the log likelihood, its gradient and
// Hessian in the slot's accumulators; Pearson and deviance sums missing). The cumulative model's
// intercepts are increments here: theta_i = t_0 + ... + t_i. Probabilities at or below
// meanEpsilon enter through the tangent of the logarithm. Gives 0, -1 when a probability cannot
// be evaluated, CLUSTMSG_NOMEMORY when the accumulators or the pass's work block are missing.
int32_t multinomialLikelihoodPass(core::WorkerSlot* slot, int32_t order);

// The covariance pieces of a cumulative model at cumulative intercepts theta_i: per row the
// cutpoints in order until one leaves (meanEpsilon, 1 - meanEpsilon) or fails to increase (the
// rest of the row enters nothing), residuals I(y <= i) - F_i, derivative rows F'_i (e_i, x) and
// the within-row covariance F_s (1 - F_t), s <= t, factored with tolerance `singular`. Per
// cluster l = sum D'V^-1 r: information += f w D'V^-1 D, score += f l, meat += f l l'. A cluster
// with a covariance that cannot be factored adds nothing. likelihoodSum is sum f w log P(y).
int32_t cumulativeCovariancePass(core::WorkerSlot* slot);

// The covariance pieces of a generalized logit model: per row the gradient g and the negated
// Hessian of w log pi_y; information += f (negated Hessian), per cluster l = sum g, score += f l,
// meat += f l l'; likelihoodSum as above.
int32_t generalizedLogitCovariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
