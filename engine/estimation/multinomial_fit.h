// Multinomial responses under independence: the starting values of the optimizer, the initial
// model's covariance in the cumulative intercepts, the covariance pieces at the fitted
// parameters with their fold, and the model-based and empirical covariances with dispersion 1.
// Cumulative models are optimized in intercept increments t (theta_i = t_0 + ... + t_i, the
// increments after the first bounded below, which keeps the cutpoints ordered) and reported in
// the cumulative intercepts theta. Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Starting values of a multinomial model into the parameter vector (k + 1 doubles, zeroed
// first). Cumulative: g(m_j) of the cumulative level proportions m_j (a level without rows
// counts as one), with the logarithms of the link continued by their tangent below
// meanEpsilon, as increments. Generalized logits: ln(n_j / n_r) for the intercept of each
// non-reference level j (with an intercept), every other parameter 0.
void multinomialStartingValues(core::FitState* state);

// theta_i = t_0 + ... + t_i over the first levels - 1 positions of beta.
void toCumulativeIntercepts(double* beta, int32_t levels);

// The Hessian H (packed, order `order`, the d = levels - 1 intercept increments first) turned
// into the Hessian in the cumulative intercepts: J'HJ with J = d t / d theta (1 on the
// diagonal, -1 below it).
void cumulativeHessianTransform(double* hessian, int32_t order, int32_t levels);

// The initial covariance of a cumulative model: the optimizer's Hessian at the solution in the
// cumulative intercepts, inverted by sweeping every pivot (rows and columns of unswept pivots
// zeroed), into the estimates' covariance. Gives 1 when the optimizer gives no Hessian.
int32_t cumulativeInitialCovariance(core::FitState* state);

// The fold of the multinomial covariance passes: slot 0's score, information and middle matrix
// (order k) become the results and the other slots are added in order; the quasi-likelihood is
// the sum of the slots' log likelihoods (missing when one is).
void foldMultinomialSums(core::FitState* state);

// The buffers of the covariances, the step and the independence information over the k
// parameters, beyond what prepareGee makes for the active design columns. False when memory is
// short.
bool ensureMultinomialBuffers(core::FitState* state, int32_t k);

// The model-based covariance H^-1 of the folded information (dispersion 1: the indicators'
// covariances are exact), left also in ComponentResults::informationWork with rows and columns
// of unswept pivots zeroed, and with a subject effect the sandwich H^-1 M H^-1.
void multinomialCovariance(core::FitState* state);

// QIC and QICu with scale 1 from the folded quasi-likelihood, the empirical covariance and the
// independence information h (packed, order k).
void multinomialCriteria(core::FitState* state, const double* h);

// After the initial model (estimates in cumulative intercepts): the covariance pass at the
// estimates, H^-1 as the model-based covariance (dispersion 1), H^-1 M H^-1 as the empirical one
// with a subject effect, QIC and QICu; marks the GEE results formed. Gives 0 or a failing
// status (CLUSTMSG_NOMEMORY, a worker failure), unreported.
core::Status fitMultinomialIndependence(core::FitState* state);

}  // namespace clustfit::estimation
