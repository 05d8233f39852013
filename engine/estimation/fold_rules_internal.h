// The per-task folds of foldWorkerResults for the initial-model tasks: workers' partial sums
// added in slot order into the current component's results.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "engine/workers/task_table.h"

namespace clustfit::estimation {

// The objective, gradient and Hessian passes: objective, Pearson and deviance sums restarted at 0;
// a slot with its fault flag set, or a nonzero `status`, makes the objective missing and sets the
// results' fault flag. Otherwise objective = c (sum + likelihood constant) and the summed gradient
// (6, 7) and Hessian (7) times c go to the results' work buffers and to the optimizer's own
// buffers.
void foldLikelihood(core::FitState* state, workers::TaskCode code, int32_t status);

// The starting-values pass: slot 0's cross products become the results' (order p + 1); the other
// slots' are added into them.
void foldCrossProducts(core::FitState* state);

// The likelihood-constant pass: the likelihood constant is the sum of the slots' partial-sum cells.
void foldLikelihoodConstant(core::FitState* state);

// The correlation-moments pass: the slots' moment sums added into slot 0's, then the scale phi, the
// second scale A/K and the working correlation R of the structure in effect (over slot 0's cross
// sums, the commonCorrelation from then on), ridged once when it is not positive definite
// (CLUSTMSG_RIDGECORR, a warning). Gives `status` (estimators skipped when it is nonzero), or
// -1 after CLUSTMSG_FITFAIL (no observations, an m-dependent band of zero variance, a fixed
// structure without its matrix).
core::Status foldCorrelationMoments(core::FitState* state, int32_t status);

// The GEE update, independence-information and covariance passes: slot 0's score, information and
// middle matrix become the results and the other slots are added in order; the
// independence-information pass also sums the quasi-likelihood (missing when a slot's is) and keeps
// a copy of H as the independence information.
void foldScoreSums(core::FitState* state, workers::TaskCode code);

// After the fold of a GEE update pass over p parameters (the active columns of a GEE fit, the
// cumulative model's parameters): delta = H^-1 U by the Bunch-Kaufman factors of H, beta +=
// delta. Gives 0, or -1 after CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN when H has a zero column or a
// pivot that is not positive. While a constraint basis is installed, constrainedScoringUpdate
// (constraint_basis.h) makes the update instead.
core::Status scoringUpdate(core::FitState* state, int32_t p);

}  // namespace clustfit::estimation
