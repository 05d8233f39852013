// Rows noted during the subject walk and written to the workers' record files afterwards, each
// worker's share on a thread of its own. The walk keeps its key order and bookkeeping on one
// thread; the copying, and the first touch of the workers' fresh memory, run in parallel.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::intake {

// An intake row and the position it takes in its cluster.
struct NotedRow {
  int64_t rowIndex;
  int64_t position;
};

struct NotedRows {
  NotedRow* rows = nullptr;
  int64_t count = 0;
  int64_t capacity = 0;
};

// Room for `capacity` rows from the instance pool; false when memory is short.
bool beginNotedRows(core::FitState* state, int64_t capacity, NotedRows* noted);

inline void noteRow(NotedRows* noted, int64_t rowIndex, int64_t position) {
  noted->rows[noted->count++] = NotedRow{rowIndex, position};
}

// Writes the noted rows, read from the in-memory intake stream `intake` at `intakeRows`, to the
// workers in order: each worker but the last takes rows until it holds its target, the last
// takes the rest, as sendRow hands them out. Without a within-subject effect the position goes
// into the row's position cell. A worker whose rows come in intake order gives back the intake
// rows behind it as it goes; the intake rows are not read afterwards. Gives 0, or -1 after
// CLUSTMSG_NOMEMORY when a write fails.
int32_t writeNotedRows(core::FitState* state,
                       const NotedRows& noted,
                       const RecordHolder& intake,
                       const uint8_t* intakeRows);

// Gives the room back.
void endNotedRows(core::FitState* state, NotedRows* noted);

}  // namespace clustfit::intake
