// The value of an observation's response as the fit models it: shared by intake, which files
// the rows, and the observation statistics, which read the response again for each row.
#pragma once

#include "engine/core/fit_state.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::core {

// The modeled response of the current observation, or the missing value. A class response
// gives its level index (or 1 - index for a binary response as its ordering fields decide);
// a numeric one its value, missing when outside the distribution's range or, with a trials
// variable, outside 0..trials. `trials` may be none.
double responseValue(const core::FitState* state,
                     const CfVariableObject* response,
                     const CfVariableObject* trials);

}  // namespace clustfit::core
