// What the host and the output tables read of a fitted component: the resolved model
// model record and the estimates view of the initial model and the GEE fit
// (include/clustfit/results.h).
// Both live in the component's records and stay valid until the next fit or reset.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "include/clustfit/results.h"

namespace clustfit::estimation {

// Fills the current component's model record and estimates view from its records:
// called at the end of the initial model (fitted or not) and after the GEE fit. The view's
// initial-model part reads the parameters kept by keepInitialParameters; its GEE part is
// marked not formed until the GEE fit has gone through its final covariance.
void refreshEstimatesView(core::FitState* state);

// Keeps a copy of the current parameters as the initial model's (the GEE iteration moves the
// parameters themselves). Nothing is kept when memory is short; the view then shows the
// current parameters.
void keepInitialParameters(core::FitState* state);

// The model record of component c (0 the response model, 1 the missingness model).
const CfModelSpecRecord* modelSpecRecord(const core::FitState* state, int32_t component);

// The estimates view of component c; its `fitted` field is 0 before a fit.
const CfEstimatesView* estimatesView(const core::FitState* state, int32_t component);

}  // namespace clustfit::estimation
