// The derived row layout of the observation rows: which double of a row holds which value.
// Columns are allotted in a fixed order, each present column taking the lowest free number;
// column 0 always starts the design row, so 0 marks an absent optional column.
#pragma once

#include <cstdint>

#include "include/clustfit/options.h"

namespace clustfit::intake {

// What the layout depends on besides the options flags.
struct RowLayoutInputs {
  int32_t designColumns;     // design columns of the response model
  int32_t responseLevels;    // level count of a binary or multinomial response, else 0
  int32_t missModelColumns;  // design columns of the missingness model
  bool hasOffset;            // the response model has an offset variable
  bool hasWeight;
  bool hasFrequency;
  int64_t subjectLevels;  // level count of the subject effect
};

// The layout for `options` (missModel, missPrevY, missPrevYCount, eventsTrials, repeated,
// withinEffect, pairGroupA, pairGroupB). colPosition and maxClusterSize stay 0: cluster
// construction sets them.
CfRowLayout computeRowLayout(const FitOptions& options, const RowLayoutInputs& inputs);

// Doubles of one intake or worker row: rowWidth, plus the position cell when there is no
// within-subject effect.
int32_t rowDoubles(const FitOptions& options);

}  // namespace clustfit::intake
