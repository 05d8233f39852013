// Worker tasks of the GEE fit: task 23 sums the Pearson-residual moments of the working
// correlation; tasks 24, 26 and 27 share one per-cluster routine adding the score
// U = sum f D'R_i^-1 e, the information H = sum f D'R_i^-1 D and the middle matrix M = sum f l l'
// (l = D'R_i^-1 e), D and e standardized by sqrt(V), R_i the working correlation at the cluster's
// positions. They write only the slot's accumulators and never report; log odds ratios,
// multinomial responses and the missingness model have passes of their own, not in this build.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// Task 23. Statuses besides 0: CLUSTMSG_ERROR_INVLINK_MU (a missing mean),
// CLUSTMSG_ERROR_VARIANCE (a mean outside the variance's range), CLUSTMSG_NOMEMORY (no
// buffers), -1 (a multinomial response, an unreadable record file or a position outside the
// working correlation).
int32_t correlationMomentsPass(core::WorkerSlot* slot);

// Tasks 24, 26 and 27, with the statuses of task 23. Task 26 also sums the quasi-likelihood
// f w logLikKernel over the rows (missing once a term is).
int32_t geeUpdatePass(core::WorkerSlot* slot);
int32_t independenceInformationPass(core::WorkerSlot* slot);
int32_t covariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
