// Column allotment of the observation rows.
#include "engine/intake/row_layout.h"

namespace clustfit::intake {

// Numbers the columns with one running counter, so a column's number is the total width of the
// blocks allotted before it. The zeroed layout leaves every skipped column at 0. rowDoubles reads
// the result through options.layout, so the caller has to store the layout there first.
CfRowLayout computeRowLayout(const FitOptions& options, const RowLayoutInputs& inputs) {
  CfRowLayout layout{};
  int32_t next = 0;
  auto allot = [&next](int32_t count) {
    const int32_t column = next;
    next += count;
    return column;
  };

  layout.designColumns = inputs.designColumns;
  // The returned column is dropped because the design block starts at 0, the counter's first
  // value.
  allot(inputs.designColumns);
  layout.colResponse = allot(1);
  // Two response columns need not be neighbours: with 2 design columns and a missingness model the
  // response is 2, the flag 3 and the trials 4.
  layout.responseColumns = options.eventsTrials ? 2 : 1;
  layout.responseLevels = inputs.responseLevels;
  if (options.missModel) {
    layout.colMissFlag = allot(1);
    layout.missDesignColumns =
        inputs.missModelColumns + (options.missPrevY ? options.missPrevYCount : 0);
    layout.missResponseColumns = 1;
  }
  if (options.eventsTrials) layout.colTrials = allot(1);
  if (inputs.hasOffset) layout.colOffset = allot(1);
  if (inputs.hasWeight) layout.colWeight = allot(1);
  if (inputs.hasFrequency) layout.colFreq = allot(1);
  if (options.repeated) {
    layout.colSubject = allot(1);
    if (options.withinEffect) layout.colWithin = allot(1);
    if (options.pairGroupA) layout.colPairA = allot(1);
    if (options.pairGroupB) layout.colPairB = allot(1);
    layout.subjectLevels = inputs.subjectLevels;
  }
  if (options.missModel) {
    layout.colMissDesign = allot(layout.missDesignColumns);
    // The previous responses close the missingness design block.
    if (options.missPrevY) layout.colPrevY = layout.colMissDesign + inputs.missModelColumns;
    layout.colMissResponse = allot(1);
    layout.colRiskFlag = allot(1);
    layout.colIpWeight = allot(1);
  }
  layout.rowWidth = next;
  return layout;
}

int32_t rowDoubles(const FitOptions& options) {
  return options.layout.rowWidth + (options.withinEffect ? 0 : 1);
}

}  // namespace clustfit::intake
