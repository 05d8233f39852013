// "NObs": which rows and statistic columns appear with and without frequency, weight,
// events/trials and missing values, every row carrying all statistics; and the table after a
// real intake of a small data set whose counts are worked out by hand.
#include "engine/tables/nobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame/result_items.h"
#include "engine/intake/read_observations.h"
#include "engine/tables/tables_test_util.h"

namespace clustfit::tables {
namespace {

using testing::TablesInstance;
using testing::TablesProvider;

// A statistic as the table should show it.
struct Expected {
  std::string column;
  // Compared as the row's text and as the column's heading, since both come from the same
  // catalogue message.
  std::string label;
  double value;
};

// The values of these constants repeat the totals that setTotals stores and must be changed
// together with them.
const Expected kRead{"NObsRead", "Number of Observations Read", 12};
const Expected kUsed{"NObsUsed", "Number of Observations Used", 10};
const Expected kFreqRead{"SumFreqsRead", "Sum of Frequencies Read", 30};
const Expected kFreqUsed{"SumFreqsUsed", "Sum of Frequencies Used", 25};
const Expected kWeights{"SumWeights", "Sum of Weights", 9.5};
const Expected kEvents{"SumEvents", "Number of Events", 4};
const Expected kTrials{"SumTrials", "Number of Trials", 10};
const Expected kMissing{"NMiss", "Number of Missing Values", 2};

// Sets all the totals whatever the case, even those of variables it does not have. A statistic
// absent from the table is therefore absent because of the variables or the distribution, not
// because its total is 0.
void setTotals(core::FitState* state, int64_t missing) {
  intake::IntakeTotals& totals = state->intake.totals;
  totals.observationsRead = 12;
  totals.observationsUsed = 10;
  totals.frequencyRead = 30;
  totals.frequencyUsed = 25;
  totals.weightSum = 9.5;
  totals.eventsSum = 4;
  totals.trialsSum = 10;
  totals.missingCount = missing;
}

// Rows and statistic columns against the expected statistics: each row is (label, N) of one
// row statistic and carries every column statistic.
void expectTable(const kernel::TableContents& table,
                 const std::vector<Expected>& rows,
                 const std::vector<Expected>& columns) {
  std::vector<std::string> names = {"Label", "N"};
  for (const Expected& column : columns) names.push_back(column.column);
  // Stops here on a mismatch, since the checks below index the columns by position: Label is 0, N
  // is 1, and the statistics start at 2.
  ASSERT_EQ(testing::columnNames(table), names);
  EXPECT_EQ(table.title, "Number of Observations");
  EXPECT_EQ(table.columns[0].label, "");
  EXPECT_EQ(table.columns[0].type, CLUSTFIT_COLUMN_TEXT);
  EXPECT_EQ(table.columns[1].label, "");
  EXPECT_EQ(table.columns[1].type, CLUSTFIT_COLUMN_DOUBLE);
  EXPECT_EQ(table.columns[1].width, 8);
  size_t longest = 0;
  // Takes the longest row label only. With the constants above this is "Number of Observations
  // Read", 27 characters, in every case.
  for (const Expected& row : rows) longest = std::max(longest, row.label.size());
  EXPECT_EQ(table.columns[0].width, static_cast<int32_t>(longest));
  for (size_t c = 0; c < columns.size(); ++c) {
    SCOPED_TRACE(columns[c].column);
    EXPECT_EQ(table.columns[c + 2].label, columns[c].label);
    EXPECT_EQ(table.columns[c + 2].type, CLUSTFIT_COLUMN_DOUBLE);
    EXPECT_EQ(table.columns[c + 2].width, 8);
  }
  // A fatal check again, because the loop reads rows by index; it leaves this helper only, not the
  // test that called it.
  ASSERT_EQ(table.rows.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].label);
    EXPECT_EQ(testing::text(table, r, "Label"), rows[r].label);
    EXPECT_EQ(testing::number(table, r, "N"), rows[r].value);
    for (const Expected& column : columns) {
      // Each row must repeat the full set of statistics, so a table of seven rows and eight
      // statistics makes 56 of these comparisons.
      EXPECT_EQ(testing::number(table, r, column.column), column.value) << column.column;
    }
  }
}

TEST(NObs, RowsAndColumnsFollowTheVariablesAndTheDistribution) {
  struct Case {
    const char* name;
    bool frequency;
    bool weight;
    int32_t distribution;
    int64_t missing;
    std::vector<Expected> rows;
    std::vector<Expected> columns;
  };
  // `rows` and `columns` differ only by kMissing, which the cases with missing values list as a
  // column alone. The last case turns everything on and gives seven rows and ten columns, Label
  // and N included.
  const std::vector<Case> cases = {
      {"Plain", false, false, CLUSTFIT_DIST_NORMAL, 0, {kRead, kUsed}, {kRead, kUsed}},
      {"Frequency",
       true,
       false,
       CLUSTFIT_DIST_NORMAL,
       0,
       {kRead, kUsed, kFreqRead, kFreqUsed},
       {kRead, kUsed, kFreqRead, kFreqUsed}},
      {"WeightAndMissing",
       false,
       true,
       CLUSTFIT_DIST_NORMAL,
       2,
       {kRead, kUsed, kWeights},
       {kRead, kUsed, kWeights, kMissing}},
      {"BinaryWithEverything",
       true,
       true,
       CLUSTFIT_DIST_BINARY,
       2,
       {kRead, kUsed, kFreqRead, kFreqUsed, kWeights, kEvents, kTrials},
       {kRead, kUsed, kFreqRead, kFreqUsed, kWeights, kEvents, kTrials, kMissing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider and instance for each case, so that neither a variable switched on nor a
    // table built by one case reaches the next.
    TablesProvider provider;
    if (c.frequency) provider.fake.useFrequency();
    if (c.weight) provider.fake.useWeight();
    FitOptions options{};
    options.distribution = c.distribution;
    TablesInstance instance(options, provider.provider());
    // Stands in for an intake run: buildNObs reads nothing of the data but these totals.
    setTotals(instance.state(), c.missing);

    ASSERT_EQ(buildNObs(instance.state()).code(), 0);
    const kernel::TableContents* table = instance.table(u"NObs");
    ASSERT_NE(table, nullptr);
    expectTable(*table, c.rows, c.columns);
  }
}

// Four observations: frequencies 2, 3, 1, 4; the third has a missing response and the fourth a
// missing covariate (status 0x20). Read: 4 observations, frequencies 2+3+1+4 = 10. Used: the
// first two, frequencies 5. Missing: 2.
TEST(NObs, ShowsTheCountsOfARealIntake) {
  // The expected numbers follow from the rows below, not from setTotals, so this test also covers
  // how the intake adds up.
  TablesProvider provider;
  provider.fake.useFrequency();
  provider.fake.setDesignColumns(2);
  const double ys[] = {1.5, 2.0, missingValue(), 3.0};
  const double fs[] = {2, 3, 1, 4};
  const uint32_t statuses[] = {
      0, 0, CLUSTFIT_STATUS_RESPONSE_MISSING, CLUSTFIT_STATUS_COVARIATE_MISSING};
  for (int i = 0; i < 4; ++i) {
    intake::testing::FakeRow row;
    // Two values, to match the two design columns set on the provider above.
    row.design = {1.0, static_cast<double>(i)};
    row.response = ys[i];
    row.frequency = fs[i];
    // Rows three and four carry a missing status, which leaves them out of the used counts but not
    // out of the read ones.
    row.status = statuses[i];
    provider.fake.rows.push_back(row);
  }
  FitOptions options{};
  options.distribution = CLUSTFIT_DIST_NORMAL;
  options.corrType = CLUSTFIT_CORR_INDEPENDENT;
  TablesInstance instance(options, provider.provider());
  // The intake must come before the table is asked for, as it fills the totals the table shows.
  ASSERT_EQ(intake::readObservations(instance.state()), 0);

  void* handle = nullptr;
  // Fetches the table as a result item instead of calling buildNObs, so the path a host takes to
  // it is covered as well.
  ASSERT_TRUE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_NOBS, &handle));
  const kernel::TableContents& table = kernel::tableContents(static_cast<CfTable*>(handle));
  // Same names and labels as the constants at the top, with this data set's values. Used
  // frequencies are 2 + 3 = 5, and the two rows left out make the missing count 2, which appears
  // as a column only.
  const Expected read{"NObsRead", "Number of Observations Read", 4};
  const Expected used{"NObsUsed", "Number of Observations Used", 2};
  const Expected freqRead{"SumFreqsRead", "Sum of Frequencies Read", 10};
  const Expected freqUsed{"SumFreqsUsed", "Sum of Frequencies Used", 5};
  const Expected missing{"NMiss", "Number of Missing Values", 2};
  expectTable(table, {read, used, freqRead, freqUsed}, {read, used, freqRead, freqUsed, missing});
}

TEST(NObs, NoTableObjectGivesNoValue) {
  TablesProvider provider;
  TablesInstance instance(FitOptions{}, provider.provider());
  CfTableObject* object = instance.state()->tableObject;
  // Without a table object the writer cannot open a table, so both the direct call and the result
  // item must report failure.
  instance.state()->tableObject = nullptr;
  EXPECT_TRUE(buildNObs(instance.state()).isAlreadyReported());
  void* handle = nullptr;
  EXPECT_FALSE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_NOBS, &handle));
  // Put back before the count is taken and the instance ends; the count of 0 shows that the failed
  // attempts left no table behind.
  instance.state()->tableObject = object;
  EXPECT_EQ(instance.tableCount(), 0u);
}

}  // namespace
}  // namespace clustfit::tables
