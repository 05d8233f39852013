// Worker tasks of the GEE fit: the correlation-moments pass sums the Pearson-residual moments of
// the working correlation; the GEE update, independence-information and covariance passes share one
// per-cluster routine adding the score U = sum f D'R_i^-1 e, the information H = sum f D'R_i^-1 D
// and the middle matrix M = sum f l l' (l = D'R_i^-1 e), D and e standardized by sqrt(V), R_i the
// working correlation at the cluster's positions. They write only the slot's accumulators and never
// report; log odds ratios, multinomial responses and the missingness model have passes of their
// own, not in this build.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// The correlation-moments pass. Statuses besides 0: CLUSTMSG_ERROR_INVLINK_MU (a missing mean),
// CLUSTMSG_ERROR_VARIANCE (a mean outside the variance's range), CLUSTMSG_NOMEMORY (no
// buffers), -1 (a multinomial response, an unreadable record file or a position outside the
// working correlation).
int32_t correlationMomentsPass(core::WorkerSlot* slot);

// The GEE update, independence-information and covariance passes, with the statuses of the
// correlation-moments pass. The independence-information pass also sums the quasi-likelihood f w
// logLikKernel over the rows (missing once a term is).
int32_t geeUpdatePass(core::WorkerSlot* slot);
int32_t independenceInformationPass(core::WorkerSlot* slot);
int32_t covariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
