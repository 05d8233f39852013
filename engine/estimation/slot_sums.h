// A worker slot's sums for one pass as a flat array of doubles: what the fold of that pass reads
// from the slot, in a fixed order. A process that runs a pass over clusters of its own hands the
// sums back in this form; the instance that folds copies them into one of its slots and runs the
// unchanged fold. Passes whose folds read more than sums (the log odds ratio, multinomial and
// dropout passes) have no such form yet.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "engine/workers/task_table.h"

namespace clustfit::estimation {

// The doubles of a slot's sums for `code` in the current state (the active parameters, the
// working correlation dimension, the design columns, the empirical covariance's correction), or
// -1 for a pass without a flat form.
int64_t slotSumsSize(const core::FitState* state, workers::TaskCode code);

// Copies the sums `slot` holds after pass `code` into out (slotSumsSize doubles). Gives 0, or
// CLUSTFIT_HOST_INVALID when the pass has no flat form or the slot lacks a buffer the sums need.
core::Status exportSlotSums(const core::FitState* state,
                            const core::WorkerSlot& slot,
                            workers::TaskCode code,
                            double* out);

// Puts the sums `in` (slotSumsSize doubles) into `slot`, prepared for pass `code` as runTask
// prepares it, as if its worker had run the pass. Gives 0, CLUSTMSG_NOMEMORY (not reported) when
// a buffer cannot be had, or CLUSTFIT_HOST_INVALID when the pass has no flat form.
core::Status importSlotSums(core::FitState* state,
                            core::WorkerSlot* slot,
                            workers::TaskCode code,
                            const double* in);

}  // namespace clustfit::estimation
