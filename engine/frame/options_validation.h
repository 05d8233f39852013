// Validation of the instance's options copy: out-of-range values are replaced by their
// defaults and each replacement is noted with the value now in force.
#pragma once

#include "engine/core/fit_state.h"

namespace clustfit::frame {

inline constexpr double kDefaultAlpha = 0.05;
inline constexpr double kMinimumSingular = 1.110223024625157e-16;
inline constexpr double kDefaultSingular = 1.110223024625157e-9;

// Checks alpha, singular and penalty of state->options in this order; notes at severity 2.
void validateOptions(core::FitState* state);

}  // namespace clustfit::frame
