// The input record of a posted worker task: what the task reads besides its slot and rows.
#pragma once

#include <cstdint>

#include "engine/core/model_records.h"

namespace clustfit::core {

// What the dropout-weighting passes read besides the current component: the weighting (0 for
// a fit without a dropout model), the cells of the dropout model in a row and its estimates.
struct DropoutInputs {
  int32_t weighting;        // 1 observation level, 2 subject level, 0 none
  int32_t prevCount;        // visits before this position are the baseline (weight 1)
  double weightLimit;       // weights above it are set to it; 0 or less: no limit
  int32_t colMissDesign;    // first cell of the dropout design
  int32_t colRiskFlag;      // int32 in the low half; nonzero outside the risk set
  int32_t colMissResponse;  // 1 observed, 0 missed
  // The dropout model's estimable columns (q of them) and its estimates gamma over them.
  const int32_t* gammaColumns;
  int32_t q;
  const double* gamma;
};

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
  // Log odds ratios (corrType 9): the structure (logorType), alpha (corrParam values) and the
  // levels of the pair-grouping variable.
  int32_t logorType;
  const double* logOddsRatios;
  int32_t pairLevels;
  // The pair design rows of logorType 4 and 5: pairRowCount rows of pairRowDoubles cells, the
  // design being each row's last corrParam cells. Type 4: one row per position pair in pair
  // order, shared by every cluster. Type 5: blocks of corrDim(corrDim - 1)/2 such rows, one
  // block per cluster in subject order, each row leading with the subject level.
  const double* pairRows;
  int64_t pairRowCount;
  int32_t pairRowDoubles;
  // Options the passes read.
  bool fixedScale;  // the scale is held at optionScale
  double optionScale;
  double meanEpsilon;
  double singular;
  bool eventsTrials;  // events/trials data (rows without a trials cell are plain rows)
  // The likelihood passes leave the Pearson and deviance sums missing instead of summing them.
  bool skipStatistics;
  // The covariance pass's small-sample correction (CLUSTFIT_SANDWICH_*, 0 for none) and the
  // factor C of H^-1 = C C' (lower triangular, dense p x p by rows) of the leverages it needs.
  int32_t sandwich;
  const double* leverageFactor;
  DropoutInputs dropout;
};

}  // namespace clustfit::core
