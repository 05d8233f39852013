// Worker tasks of the optimizer-driven initial model: the log likelihood of the worker's rows
// at the current parameters (the objective pass), with its gradient (the gradient pass) and its
// Hessian (the Hessian pass, all three in one pass), and the mean range check, which tells
// whether every fitted mean lies in the family's range. They read the current component's model
// record and parameters and write only the slot's accumulators; they never report.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// Statuses besides 0: 1 when the scale parameter of the normal, gamma or inverse Gaussian is
// not above 2.812644285236322e-102, -1
// when a mean is missing (or a Poisson mean not positive), CLUSTMSG_NOMEMORY when the
// accumulators were not prepared. A multinomial model runs multinomialLikelihoodPass.
int32_t objectivePass(core::WorkerSlot* slot);
int32_t gradientPass(core::WorkerSlot* slot);
int32_t hessianPass(core::WorkerSlot* slot);

// 0 when every mean is admissible; -1 for a missing mean, a binomial mean outside
// [meanEpsilon, 1 - meanEpsilon] or a Poisson, inverse Gaussian or negative binomial mean
// below meanEpsilon. Normal and gamma means always pass.
int32_t meanRangeCheckPass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
