// Worker tasks that prepare the initial model: the weighted cross products of one
// iteratively-reweighted least-squares step from the data alone (the starting-values pass), and the
// data-only terms of the log likelihood (the likelihood-constant pass). Both allocate their buffers
// from the worker's pool and keep the results in the slot's current row view; they never report.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// The starting-values pass: the packed cross products of (x, z) over all p design cells and the
// working response z, weighted by w f G0^2 / V0 at the initial means, into the row view's
// cross-product buffer (order p + 1, lower triangle by rows). Gives 0 or CLUSTMSG_NOMEMORY.
int32_t startingValuesPass(core::WorkerSlot* slot);

// The likelihood-constant pass: the sum of the data-only log-likelihood terms of the family into
// the row view's partial-sum cell. Gives 0 or CLUSTMSG_NOMEMORY.
int32_t likelihoodConstantPass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
