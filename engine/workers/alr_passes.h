// Worker tasks of alternating logistic regressions (binary responses whose association within a
// cluster is a set of pairwise log odds ratios, log OR(j, k) = z(j, k)'alpha):
// - the alpha update pass: the score and information of alpha from the logistic regression of the
//   earlier row of each pair on the later one with the offset log(Delta / K);
// - the GEE update pass with log odds ratios: the beta score and information whose cluster
//   correlation is built from alpha and the fitted means;
// - the covariance pass with log odds ratios: the beta information, the alpha information and
//   the alpha-beta cross derivative over every pair in both directions, and the joint middle
//   matrix of (beta, alpha).
// They write only the slot's accumulators and never report.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::workers {

// Statuses besides 0: CLUSTMSG_ERROR_INVLINK_MU (a missing mean), CLUSTMSG_ERROR_LOGOR_UPDATE
// (any pair that cannot be evaluated), CLUSTMSG_NOMEMORY (no buffers), -1 (an unreadable record
// file or a position outside the dimension).
int32_t alrUpdatePass(core::WorkerSlot* slot);

// The GEE update pass with log odds ratios. Besides the statuses above (without the update
// failure): CLUSTMSG_ERROR_VARIANCE, CLUSTMSG_ERROR_LOGOR_ZERODENO (a pair with no chance of two
// failures), -1 for any other pair that cannot be evaluated.
int32_t alrScorePass(core::WorkerSlot* slot);

// The covariance pass with log odds ratios: score, information and middle matrix of beta as the
// GEE passes leave them, and the log odds ratio sums. A pair that cannot be evaluated gives 2.
int32_t alrCovariancePass(core::WorkerSlot* slot);

}  // namespace clustfit::workers
