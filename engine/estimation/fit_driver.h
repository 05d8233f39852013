// fitModel, entry point slot 7: one whole fit after readObservations. This build runs the
// initial model (a generalized linear model under independence fitted by maximum likelihood
// through the host optimizer) and returns after it, with or without a subject effect.
#pragma once

#include <cstdint>

#include "engine/frame/fit_state.h"

namespace clustfit::estimation {

// Gives 0 on success; 1 when the initial model cannot be fitted (CLUSTMSG_GLMSTARTFAIL
// reported); -1 when memory is exhausted or a pass fails (reported: CLUSTMSG_NOMEMORY,
// CLUSTMSG_BADDATA, or the worker error the fold reported). Host thread only; the workers must
// hold the rows of the last readObservations.
int32_t fitModel(frame::FitState* state);

}  // namespace clustfit::estimation
