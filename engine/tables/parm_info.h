// The "ParmInfo" table: the response model's parameters ("Prm1", "Prm2", ...) with their effect
// and, for each class variable of the effect, the level the parameter stands for.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::tables {

// Builds "ParmInfo" (no title) from the response model's effects in model order, one row per
// level combination. Gives 0, or -1 without a response model or when the table or a column
// cannot be created (no table is left then). Fit thread only.
core::Status buildParmInfo(core::FitState* state);

}  // namespace clustfit::tables
