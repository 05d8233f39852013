// Access to the instance's table object for the result items.
#pragma once

#include <string_view>

#include "engine/core/fit_state.h"

namespace clustfit::frame {

// The handle of the table named `name` in the table object, or none (no table object, no
// find operation, or no such table).
void* findTable(core::FitState* state, std::u16string_view name);

}  // namespace clustfit::frame
