// Estimation's part of the FitState: the two component models (0 the response model, 1 the
// missingness model) with their specification, shape, results and estimates, and the
// current component the passes work on.
#pragma once

namespace clustfit::estimation {

struct EstimationState {};

}  // namespace clustfit::estimation
