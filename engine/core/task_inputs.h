// The input record of a posted worker task: what the task reads besides its slot and rows.
#pragma once

#include <cstdint>

#include "engine/core/model_records.h"

namespace clustfit::core {

// What a posted task reads besides its slot and rows. Task posting fills each slot's copy on the
// fit thread before the task is posted; it stays untouched until the worker is done.
// Pointers lead into the current component's records, which the fit thread leaves alone while
// a task runs.
struct TaskInputs {
  const estimation::ModelSpec* spec;  // the model record: family, active columns, work
  const double* parameters;           // k + 1: the coefficients of the active columns, the scale
  int32_t designColumns;              // p of the model's shape
  double resultScale;                 // the fixed scale value of the results, -1 when none
  // The working correlation of the GEE passes: structure, dimension d, m of the banded
  // structures, and R of the last correlation-moments pass (packed order d, none before one).
  int32_t corrType;
  int32_t corrDim;
  int32_t corrParam;
  const double* correlation;
  // Options the passes read.
  bool fixedScale;  // the scale is held at optionScale
  double optionScale;
  double meanEpsilon;
  double singular;
  bool eventsTrials;  // events/trials data (rows without a trials cell are plain rows)
  // The covariance pass's small-sample correction (CLUSTFIT_SANDWICH_*, 0 for none) and the
  // factor C of H^-1 = C C' (lower triangular, dense p x p by rows) of the leverages it needs.
  int32_t sandwich;
  const double* leverageFactor;
};

}  // namespace clustfit::core
