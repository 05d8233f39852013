// Column allotment of the observation rows: hand-allotted layouts for combinations of the
// optional columns, each present column taking the lowest free number in table order.
#include "engine/intake/row_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace clustfit::intake {
namespace {

// Checks computeRowLayout and rowDoubles against layouts worked out by hand. Each case pairs
// option flags and inputs with the expected layout, which starts zeroed and gets just its nonzero
// fields assigned, so a column left out is thereby expected to be absent. The single test runs
// through the cases, compares the whole layout, then stores it in a copy of the options to check
// the row size.
struct LayoutCase {
  std::string name;
  FitOptions options;
  RowLayoutInputs inputs;
  CfRowLayout expected;
  int32_t rowDoubles;
};

// Builds options from zeroed ones, so the layout inside starts empty. The previous-response count
// is passed on even when missPrevY is false, which the last case relies on.
FitOptions flags(bool eventsTrials,
                 bool repeated,
                 bool within,
                 bool missModel,
                 bool missPrevY,
                 int32_t prevCount,
                 bool pairA,
                 bool pairB) {
  FitOptions options{};
  options.eventsTrials = eventsTrials;
  options.repeated = repeated;
  options.withinEffect = within;
  options.missModel = missModel;
  options.missPrevY = missPrevY;
  options.missPrevYCount = prevCount;
  options.pairGroupA = pairA;
  options.pairGroupB = pairB;
  return options;
}

std::vector<LayoutCase> layoutCases() {
  std::vector<LayoutCase> cases;
  {
    LayoutCase c{"DesignAndResponseOnly",
                 flags(false, false, false, false, false, 0, false, false),
                 {3, 0, 0, false, false, false, 0},
                 {},
                 5};
    c.expected.designColumns = 3;
    c.expected.colResponse = 3;
    c.expected.responseColumns = 1;
    // Three design columns and the response fill 0 to 3. Without a within effect rowDoubles adds
    // the position cell, giving 5.
    c.expected.rowWidth = 4;
    cases.push_back(c);
  }
  {
    // Binary response: the level count is kept but takes no column.
    LayoutCase c{"WeightAndFrequency",
                 flags(false, false, false, false, false, 0, false, false),
                 {2, 2, 0, false, true, true, 0},
                 {},
                 6};
    c.expected.designColumns = 2;
    c.expected.colResponse = 2;
    c.expected.responseColumns = 1;
    c.expected.responseLevels = 2;
    // With no missingness flag, trials or offset, the weight directly follows the response in
    // column 2.
    c.expected.colWeight = 3;
    c.expected.colFreq = 4;
    c.expected.rowWidth = 5;
    cases.push_back(c);
  }
  {
    LayoutCase c{"EventsTrialsRepeatedWithin",
                 flags(true, true, true, false, false, 0, false, false),
                 {2, 0, 0, true, true, true, 7},
                 {},
                 9};
    c.expected.designColumns = 2;
    c.expected.colResponse = 2;
    // The response pair is the events in column 2 and the trials in column 3.
    c.expected.responseColumns = 2;
    c.expected.colTrials = 3;
    c.expected.colOffset = 4;
    c.expected.colWeight = 5;
    c.expected.colFreq = 6;
    c.expected.colSubject = 7;
    c.expected.colWithin = 8;
    // Subject and within cells end the row at column 8. The within effect means no position cell,
    // so the row is 9 doubles.
    c.expected.rowWidth = 9;
    c.expected.subjectLevels = 7;
    cases.push_back(c);
  }
  {
    // Missingness model with two previous responses: the flag follows the response, the
    // design block (3 + 2 columns) follows the repeated-measures cells, the previous responses
    // close it, and three cells follow.
    LayoutCase c{"MissModelWithPreviousResponsesAndPairs",
                 flags(true, true, false, true, true, 2, true, true),
                 {2, 0, 3, false, false, true, 4},
                 {},
                 18};
    c.expected.designColumns = 2;
    c.expected.colResponse = 2;
    c.expected.responseColumns = 2;
    // The flag is allotted ahead of the trials, which moves them from 3 to 4.
    c.expected.colMissFlag = 3;
    c.expected.missDesignColumns = 5;
    c.expected.missResponseColumns = 1;
    c.expected.colTrials = 4;
    c.expected.colFreq = 5;
    c.expected.colSubject = 6;
    c.expected.colPairA = 7;
    c.expected.colPairB = 8;
    c.expected.colMissDesign = 9;
    // The block starts at 9 and its 3 model columns take 9 to 11, so the previous responses fill
    // 12 and 13.
    c.expected.colPrevY = 12;
    c.expected.colMissResponse = 14;
    c.expected.colRiskFlag = 15;
    c.expected.colIpWeight = 16;
    c.expected.rowWidth = 17;
    c.expected.subjectLevels = 4;
    cases.push_back(c);
  }
  {
    // Previous responses are not requested: their count is ignored.
    LayoutCase c{"MissModelWithoutPreviousResponses",
                 flags(false, true, true, true, false, 3, false, false),
                 {1, 0, 2, false, false, false, 5},
                 {},
                 9};
    c.expected.designColumns = 1;
    c.expected.colResponse = 1;
    c.expected.responseColumns = 1;
    c.expected.colMissFlag = 2;
    // Just the 2 model columns count; adding the unused 3 would shift every later column.
    c.expected.missDesignColumns = 2;
    c.expected.missResponseColumns = 1;
    c.expected.colSubject = 3;
    c.expected.colWithin = 4;
    c.expected.colMissDesign = 5;
    c.expected.colMissResponse = 7;
    c.expected.colRiskFlag = 8;
    c.expected.colIpWeight = 9;
    c.expected.rowWidth = 10;
    c.expected.subjectLevels = 5;
    // The within effect is on, so the size equals rowWidth with no position cell added.
    c.rowDoubles = 10;
    cases.push_back(c);
  }
  return cases;
}

TEST(RowLayout, AllotsColumnsInTableOrder) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    const CfRowLayout layout = computeRowLayout(c.options, c.inputs);
    // Comparing bytes covers every field, including colPosition and maxClusterSize, which
    // computeRowLayout has to leave at 0. The message prints a few columns to help locate a
    // mismatch.
    EXPECT_EQ(0, std::memcmp(&layout, &c.expected, sizeof layout))
        << "rowWidth " << layout.rowWidth << " colMissDesign " << layout.colMissDesign
        << " colPrevY " << layout.colPrevY << " colSubject " << layout.colSubject;
    // rowDoubles takes the width from the options, and the case is const, so the layout goes into
    // a copy.
    FitOptions withLayout = c.options;
    withLayout.layout = layout;
    EXPECT_EQ(c.rowDoubles, rowDoubles(withLayout));
  }
}

}  // namespace
}  // namespace clustfit::intake
