// Worker tasks of a fit weighted for dropout. They never report; statuses as the GEE passes
// (CLUSTMSG_ERROR_INVLINK_MU, CLUSTMSG_ERROR_VARIANCE, CLUSTMSG_NOMEMORY, -1).
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// Over the missingness view with the dropout estimates: the inverse-probability weight of
// every row into the slot's ipWeights (observation or subject level, as the inputs say).
int32_t dropoutWeightsPass(core::WorkerSlot* slot);

// The weighted GEE update and covariance passes over the response view: U, H and M as the GEE
// passes form them, with the residual of a row times its weight (subject weights: residual and
// derivative row times its square root), missed visits contributing their derivative rows
// only (observation weights) or nothing (subject weights). The covariance pass also sums, per
// cluster, the dropout score S over the cluster's risk-set rows, I = sum f S S' and
// C = sum f l S'.
int32_t weightedGeeUpdatePass(core::WorkerSlot* slot);
int32_t dropoutCovariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
