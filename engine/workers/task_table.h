// The meeting point of estimation and the workers: the task codes and the task table (one
// routine per code). The fit thread posts a code with its inputs (core::TaskInputs, which task
// posting fills in every slot) to every worker slot; the worker runs the routine over its own
// rows, reading only its slot, the inputs and its row views, and returns a status. Estimation
// reads what the workers leave only through the folds of the accumulator record.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/workers/accumulators.h"

namespace clustfit::workers {

enum class TaskCode : int32_t {
  kObjective = 5,
  kGradient = 6,
  kHessian = 7,
  kStartingValues = 9,
  kLikelihoodConstant = 11,
  kCorrelationMoments = 23,
  kGeeUpdate = 24,
  kAlrUpdate = 25,
  kIndependenceInformation = 26,
  kCovariance = 27,
  kCumulativeLogitCovariance = 28,
  kGeneralizedLogitCovariance = 29,
  kMissingnessInformation = 31,
  kMissingnessAdjustedMeat = 32,
  kMeanRangeCheck = 33,
  kObservationWeights = 34,
  kSubjectWeights = 35,
  kSubjectWeightsWrite = 36,
};

// A task: runs on the worker's thread over the worker's rows; gives 0, an engine message
// code, or another nonzero value for an unnamed failure. Never reports.
using TaskRoutine = int32_t (*)(core::WorkerSlot* slot);

// The routine of a code, or none when the code has no routine (the worker then reports 0).
TaskRoutine taskRoutine(int32_t code);

// Makes the slot's accumulators (on first use) and their GEE buffers for d positions and p
// parameters from the slot's workPool; buffers already large enough are kept. Contents of
// kept buffers are left as they are (each task zeroes what it accumulates). False when memory
// is short. Fit thread before posting a task, or the worker inside its own task.
bool ensureGeeBuffers(core::WorkerSlot* slot, int32_t d, int32_t p);

// Makes the slot's log odds ratio sums (LogOddsRatioSums) for d positions, p parameters and q
// log odds ratios from the slot's workPool, after ensureGeeBuffers; larger buffers are kept.
// False when memory is short. Fit thread before posting a task, or the worker inside its own
// task (the cumulative log odds ratio passes make their sums there).
bool ensureLogOddsRatioSums(core::WorkerSlot* slot, int32_t d, int32_t p, int32_t q);

// Forgets the kept means of the slot (new rows or a new fit). Fit thread, between tasks.
void forgetKeptMeans(core::WorkerSlot* slot);

}  // namespace clustfit::workers
