// "MissModelPEst": the dropout model's estimates with their maximum-likelihood standard errors,
// the previous responses after its effects.
#pragma once

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::tables {

// Builds the table from component 1. Gives 0, or -1 without a fitted dropout model or when the
// builder fails. Fit thread only.
core::Status buildMissModelTable(core::FitState* state);

}  // namespace clustfit::tables
