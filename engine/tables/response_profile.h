// The "ResponseProfile" table: the response levels in order with their frequencies (or the
// events and nonevents of an events/trials response) and the note saying what is modeled.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::tables {

// Builds "ResponseProfile" (title "Response Profile") for the response model's response
// variable. Gives 0, or -1 without a response variable or when the table or a column cannot be
// created (no table is left then). Fit thread only.
core::Status buildResponseProfile(core::FitState* state);

}  // namespace clustfit::tables
