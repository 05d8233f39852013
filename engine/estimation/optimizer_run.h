// The host optimizer ("qvznlo") as the initial model uses it: its problem and settings, the
// objective, gradient and Hessian callbacks that post the objective, gradient and Hessian passes,
// the run, and the covariance of the estimates it leaves. Fit thread only; the optimizer calls the
// callbacks on the thread that runs it.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Creates the optimizer on first use (else resets it twice), installs the three callbacks and
// the problem of the current component: k parameters starting at the estimates' parameter
// vector, unbounded except a free scale parameter (lower bound 0 for the negative binomial,
// 1e-8 otherwise), with the options' optimizer settings. Gives false when the
// optimizer cannot be created or refuses the problem; the caller reports it.
[[nodiscard]] bool setupOptimizer(core::FitState* state);

// Runs the optimizer set up by setupOptimizer and leaves its parameters in the estimates'
// parameter vector. True when the run code counts as success: 0 to 10, 101 to 108, -8, -12.
bool runOptimizer(core::FitState* state);

// runOptimizer for a component whose Pearson and deviance sums nothing reads after the run: its
// passes leave them out (missing), which spares them a logarithm per row.
bool runOptimizerWithoutStatistics(core::FitState* state);

// True when `code` is an optimizer run code the engine counts as success.
bool optimizerCodeSucceeded(int32_t code);

// After a run: keeps the optimizer's final parameters in the results when it succeeded, asks
// it for the covariance of the estimates (the inverse Hessian of the negative log likelihood)
// into the estimates record and then for the Hessian. Gives 0; 1 when the Hessian request
// fails. Nothing happens without an optimizer.
int32_t initialCovariance(core::FitState* state);

// Objective, gradient and Hessian callbacks (CfOptimizerCallback): copy x into the current
// parameters, run the objective, gradient or Hessian pass and hand the objective to the optimizer's
// result and trace.
int32_t objectiveCallback(void* backReference, const double* x);
int32_t gradientCallback(void* backReference, const double* x);
int32_t hessianCallback(void* backReference, const double* x);

// True when the folded results belong to the optimizer's current parameters (the last
// evaluation was made there).
bool resultsAtOptimizerPoint(const core::FitState* state);

}  // namespace clustfit::estimation
