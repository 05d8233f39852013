// The checks of a multinomial request once the response's levels and the link are known: at
// least three levels, the independence working correlation (its default), and the intercept of
// a cumulative model, which carries the cutpoints.
#pragma once

#include "cli/input_status.h"
#include "cli/request.h"

namespace clustfit::cli {

// Sets the working correlation of a multinomial request to independence, or fails (exit 2)
// naming the option and what is allowed. Other distributions pass unchanged.
InputStatus resolveMultinomial(const RequestArgs& args, FitRequest* out);

}  // namespace clustfit::cli
