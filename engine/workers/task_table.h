// The worker task table: one routine per TaskCode. The fit thread posts a code to every
// worker slot; the worker runs the routine over its own rows and returns a status. With the
// accumulator record the fold reads, this is all the estimation side sees of the workers.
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

}  // namespace clustfit::workers
