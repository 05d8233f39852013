// "GEEEmpPEst" and "GEEModPEst" from the response model's GEE fit: the adapter that hands the
// parameter table builder the GEE estimates with the empirical or the model-based covariance.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::tables {

// Builds the table of `kind` (kEmpiricalEstimatesTable or kModelEstimatesTable). Gives 0, or -1
// when the GEE fit did not go through its final covariance, the empirical table is asked for
// without an empirical covariance (no subject effect), or the builder fails. Fit thread only.
core::Status buildGeeParameterTable(core::FitState* state, int32_t kind);

}  // namespace clustfit::tables
