// Observation intake: one pass over the host's data provider that decides each observation's
// modeled response, writes one row per observation to the intake record file, keeps the counts
// and sums of the descriptive tables, files the observations by subject, and ends with cluster
// construction. Runs on the thread calling the entry point; the workers are idle.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::intake {

// Entry point slot 3. Gives 0 on success; -1 after a reported data error; 2 after a reported
// resource failure (no memory, a tree that cannot be created); 1 after
// CLUSTMSG_ERR0R_MISSMOD_NOMISS (a missingness model without any missed visit); or the status
// of cluster construction when that fails. Every failure is reported once; what was read so
// far stays in the FitState until resetIntake or releaseIntake.
int32_t readObservations(core::FitState* state);

}  // namespace clustfit::intake
