// The per-task folds of foldWorkerResults for the initial-model tasks: workers' partial sums
// added in slot order into the current component's results.
#pragma once

#include <cstdint>

#include "engine/frame/fit_state.h"
#include "engine/workers/task_table.h"

namespace clustfit::estimation {

// Tasks 5, 6, 7: objective, Pearson and deviance sums restarted at 0; a slot with its fault
// flag set, or a nonzero `status`, makes the objective missing and sets the results' fault
// flag. Otherwise objective = c (sum + likelihood constant) and the summed gradient (6, 7) and
// Hessian (7) times c go to the results' work buffers and to the optimizer's own buffers.
void foldLikelihood(frame::FitState* state, workers::TaskCode code, int32_t status);

// Task 9: slot 0's cross products become the results' (order p + 1); the other slots' are
// added into them.
void foldCrossProducts(frame::FitState* state);

// Task 11: the likelihood constant is the sum of the slots' partial-sum cells.
void foldLikelihoodConstant(frame::FitState* state);

}  // namespace clustfit::estimation
