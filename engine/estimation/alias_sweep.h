// The aliasing sweep of the initial model: the cross products of the starting-values pass are swept
// pivot by pivot in column order; a column whose pivot falls below the tolerance is a linear
// combination of earlier ones, is marked aliased and leaves a zero row and column.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Sweeps the folded cross products of the current component (order p + 1, the working
// response last) over the p design pivots with the parallel sweep, fills parameterActive and
// the active-column list, and sets the estimable count, k and its packed size, the
// log-determinant and the residual sum of squares. Gives 0; -1 after reporting
// CLUSTMSG_BADDATA (a missing cross product) or CLUSTMSG_NOMEMORY.
core::Status aliasSweep(core::FitState* state);

}  // namespace clustfit::estimation
