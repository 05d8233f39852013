// Posting a task to the worker pool and folding what the workers leave. runTask is the only
// place the fit thread waits for the workers: it writes the task code and prepared
// accumulators into every slot, posts every slot's command event, waits for all done events,
// folds the statuses (the last failing slot in slot order decides) and then the partial
// results in slot order, so a fit is reproducible for a given number of workers.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "engine/workers/task_table.h"

namespace clustfit::estimation {

// Runs task `code` on every worker (or through the state's pass relay: a failure it gives is
// given back unreported, with nothing folded) and folds the results into the current component.
// Gives
// 0; the code of CLUSTMSG_NOMEMORY (not reported) when a work pool, recovery point or
// accumulators cannot be had; CLUSTFIT_HOST_NO_MEMORY when an event post fails; otherwise
// the status foldWorkerResults gives.
core::Status runTask(core::FitState* state, workers::TaskCode code);

// Writes task `code` with the current inputs into every slot and prepares the slots' work pools
// and accumulators, as runTask does before it posts the task. Gives 0 or the code of
// CLUSTMSG_NOMEMORY (not reported).
core::Status prepareTask(core::FitState* state, workers::TaskCode code);

// Posts the task the slots hold to the worker threads, waits for all of them and sets *status to
// their folded status (nothing folded yet). Gives 0, or CLUSTFIT_HOST_NO_MEMORY when an event
// post fails. What runTask does without a pass relay; a relay may call it to run the pass here.
core::Status runLocalPass(core::FitState* state, int32_t* status);

// The slot's accumulators for `code` (the objective, gradient and Hessian passes: the sums zeroed,
// the gradient of k doubles and, for the Hessian pass, the packed Hessian, made or zeroed; the
// correlation-moments, GEE update, ALR update and covariance passes: the GEE buffers for the
// working correlation dimension and the active parameters, made once and kept; the slot's fault
// flag cleared). Gives 0 or the code of CLUSTMSG_NOMEMORY (not reported). Workers must be idle.
core::Status prepareAccumulators(core::FitState* state,
                                 core::WorkerSlot* slot,
                                 workers::TaskCode code);

// Folds the workers' results of the task in the first slot after the folded status `status`.
// A named worker error (CLUSTFIT_EXCEPTION, CLUSTMSG_ERROR_INVLINK_MU, CLUSTMSG_ERROR_VARIANCE,
// CLUSTMSG_ERROR_LOGOR_UPDATE, CLUSTMSG_ERROR_LOGOR_ZERODENO) is reported at severity 4 and
// given back with nothing folded; otherwise the task's fold runs (any status) and `status` is
// given back, or -1 when the estimators of the correlation-moments pass or the scoring update after
// the GEE update pass fail (reported). Tasks without a fold fold nothing.
core::Status foldWorkerResults(core::FitState* state, int32_t status);

// One more pass status folded into those before it, as runLocalPass folds the slots' statuses:
// zero keeps the fold, a named error replaces it, any other failure becomes
// CLUSTFIT_HOST_INVALID.
int32_t foldStatus(int32_t folded, int32_t status);

// True for the worker errors foldWorkerResults reports.
bool isNamedWorkerError(int32_t status);

}  // namespace clustfit::estimation
