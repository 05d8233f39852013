// The partition of the rows among the workers and the workers' per-run data: work pool,
// recovery point, row buffer, row views and record file. Rows are then handed to the workers
// in order through a WorkerSink, which moves on to the next worker once the current one holds
// its target.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::intake {

// Largest rows per block of a worker's record file.
inline constexpr int64_t kWorkerRowsPerBlock = 500;

// Row targets of every worker for `rows` intake rows, then each worker's buffers, row views
// and record file (rows per block min(rowTarget, 500)). With a subject effect the first n - 1
// workers take whole subjects in subject-level order (clusterRowCounts) until they reach
// ceil(rows / n); maxClusterSize follows the subjects given out. Gives 0, or -1 after
// CLUSTMSG_NOMEMORY.
int32_t partitionWorkers(core::FitState* state, int64_t rows, int64_t rowBytes);

// Hands rows to the workers in order.
struct WorkerSink {
  core::WorkerSlot* slots;
  int32_t slotCount;
  int32_t current;
  int64_t rowBytes;
};

WorkerSink workerSink(core::FitState* state, int64_t rowBytes);

// Copies `row` into the receiving worker's row buffer and appends it to its record file. Gives
// 0, or -1 after CLUSTMSG_NOMEMORY when the write fails.
int32_t sendRow(core::FitState* state, WorkerSink* sink, const double* row);

// Ends writing: a worker whose rows did not all stay in memory finishes its file and has
// inMemory cleared; the others have it set. Gives 0, or -1 after CLUSTMSG_NOMEMORY.
int32_t finishWorkerFiles(core::FitState* state);

}  // namespace clustfit::intake
