// Observation intake: one pass over the host's data provider that decides each observation's
// modeled response, writes one row per observation to the intake record file, keeps the counts
// and sums of the descriptive tables, files the observations by subject, and ends with cluster
// construction. Runs on the thread calling the entry point; the workers are idle.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::intake {

// Distribution codes intake tells apart.
inline constexpr int32_t kDistributionPoisson = 1;
inline constexpr int32_t kDistributionBinary = 2;
inline constexpr int32_t kDistributionGamma = 4;
inline constexpr int32_t kDistributionInverseGaussian = 5;
inline constexpr int32_t kDistributionNegativeBinomial = 6;
inline constexpr int32_t kDistributionMultinomial = 10;

// Entry point slot 3. Gives 0 on success; -1 after a reported data error; 2 after a reported
// resource failure (no memory, a tree that cannot be created); 1 after
// CLUSTMSG_ERR0R_MISSMOD_NOMISS (a missingness model without any missed visit); or the status
// of cluster construction when that fails. Every failure is reported once; what was read so
// far stays in the FitState until resetIntake or releaseIntake.
int32_t readObservations(core::FitState* state);

// The modeled response of the current observation, or the missing value. A class response
// gives its level index (or 1 - index for a binary response as its ordering fields decide);
// a numeric one its value, missing when outside the distribution's range or, with a trials
// variable, outside 0..trials. `trials` may be none.
double responseValue(const core::FitState* state,
                     const CfVariableObject* response,
                     const CfVariableObject* trials);

}  // namespace clustfit::intake
