// The host's optimizer extension "qvznlo" (include/clustfit/ext_optimizer.h): a projected
// Newton-Raphson minimiser within simple bounds, with step halving on the objective and a
// ridge on a Hessian that is not positive definite.
#pragma once

namespace clustfit::kernel {

// A new CfOptimizerExtension (its release frees it), or none when memory is short. Any thread
// may call it; each optimizer it makes serves one thread at a time.
void* createOptimizerExtension();

}  // namespace clustfit::kernel
