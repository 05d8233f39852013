// The host objects an instance holds besides its threads: extensions, the table object,
// the model objects, and the per-run data of workers and intake.
#pragma once

#include "engine/core/fit_state.h"

namespace clustfit::frame {

// Loads "qveavl", "qvznlo" and "qvtab" and creates the table object; false when any fails.
bool loadInstanceExtensions(core::FitState* state);

// Loads "qvrec"; false when it fails.
bool loadRecordExtension(core::FitState* state);

// The three model objects from the data provider (each none when absent).
void lookUpModels(core::FitState* state);

// Releases the optimizer object, the trees and the tree and optimizer extensions.
void releaseOptimizerAndTrees(core::FitState* state);

// Frees a worker's per-run data: row buffers, record file, subject tree, recovery point and
// work pool. Threads, events and journals stay.
void releaseWorkerData(core::FitState* state, core::WorkerSlot* slot);

// Frees intake data (record files, node pool, trees) kept between entry points.
void releaseIntakeData(core::FitState* state);

// Zeroes the per-run estimates, counters and sums for the next readObservations.
void resetRunData(core::FitState* state);

// Asks the table object to drop its tables.
void clearTables(core::FitState* state);

// Releases the record extension, closes the table object and releases the table extension.
void releaseTablesAndRecords(core::FitState* state);

}  // namespace clustfit::frame
