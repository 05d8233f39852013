// The host's result tables from hand-made estimates records: the GEE rows of "GEEModelInfo",
// the working correlation with and without a within-subject effect, "FitStatistics" and
// "FitCriteria", read back through the table service.
#include "cli/host_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/data_provider.h"
#include "cli/provider_fixture_test_util.h"
#include "hostkernel/table_extension.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

using Fixture = ProviderFixture;

// Names come out in column order, so comparing the result with an expected list checks the number
// and order of the columns as well as their names.
std::vector<std::string> columnNames(const kernel::TableContents& table) {
  std::vector<std::string> names;
  for (const kernel::TableColumn& column : table.columns) names.push_back(column.name);
  return names;
}

std::vector<std::string> columnLabels(const kernel::TableContents& table) {
  std::vector<std::string> labels;
  for (const kernel::TableColumn& column : table.columns) labels.push_back(column.label);
  return labels;
}

// The packed lower triangle of a d x d stationary matrix with R(i, j) = band[|i - j|].
std::vector<double> bandedCorrelation(int32_t d, const std::vector<double>& band) {
  // Values are appended row by row with the diagonal last in each row, so R(i, j) with j <= i
  // lands at index i * (i + 1) / 2 + j, and d positions give d * (d + 1) / 2 values.
  std::vector<double> packed;
  for (int32_t i = 0; i < d; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      // The inner loop stops at j = i, so the difference is never negative and the cast is exact.
      // Lags past the end of the band become 0: with d = 4 and band {1, 0.5}, row 2 is 0, 0.5, 1.
      const auto lag = static_cast<size_t>(i - j);
      packed.push_back(lag < band.size() ? band[lag] : 0.0);
    }
  }
  return packed;
}

// Each case builds a request and a results record by hand, then compares the whole row list at
// once, so a missing, extra or misplaced row fails as well as a wrong value.
TEST(GeeFitRows, ConvergenceCorrelationParametersAndScaleAsNumbers) {
  struct Case {
    const char* name;
    int32_t corrType;
    int32_t corrParam;
    std::vector<double> band;  // R(i, i + lag) by lag
    // Missing in the cases that are not exchangeable. The AR(1) and lag values expected there are
    // present only in the matrix built from the band, so the rows have to be read from it.
    double alpha;
    // Zero means that no ridge was added, and then no ridge row is expected.
    double ridge;
    // When set, it goes into both the request and the results, and the expected method text
    // changes to the fixed one.
    std::optional<double> fixedScale;
    DescribedRows parameterRows;  // between the criterion and the scale
    const char* scaleMethod;
    // The default lets the cases without dropout weighting leave out this last initializer.
    int32_t dropoutWeighting = 0;  // 0: not weighted for dropout
  };
  const double m = missingValue();
  // The numbers in the bands and ridges are exact binary fractions, so the rows can be compared
  // with plain equality. The unstructured case expects no parameter rows at all, although its
  // matrix has values off the diagonal.
  const Case cases[] = {
      {"exchangeable",
       CLUSTFIT_CORR_EXCHANGEABLE,
       0,
       {1, 0.25},
       0.25,
       0,
       std::nullopt,
       {{"Exchangeable Correlation (Alpha)", 0.25}},
       "Pearson chi-square / (N - p)"},
      {"AR(1) with a ridge",
       CLUSTFIT_CORR_AR1,
       1,
       {1, 0.5, 0.25},
       m,
       0.125,
       std::nullopt,
       {{"AR(1) Correlation (Rho)", 0.5}, {"Ridge Added to the Diagonal", 0.125}},
       "Pearson chi-square / (N - p)"},
      {"2-dependent",
       CLUSTFIT_CORR_MDEP,
       2,
       {1, 0.5, 0.375},
       m,
       0,
       std::nullopt,
       {{"Correlation at Lag 1", 0.5}, {"Correlation at Lag 2", 0.375}},
       "Pearson chi-square / (N - p)"},
      {"unstructured, scale held fixed",
       CLUSTFIT_CORR_UNSTRUCTURED,
       0,
       {1, 0.5},
       m,
       0,
       2.5,
       {},
       "Fixed (--scale)"},
      {"exchangeable, observation weights for dropout",
       CLUSTFIT_CORR_EXCHANGEABLE,
       0,
       {1, 0.25},
       0.25,
       0,
       std::nullopt,
       {{"Exchangeable Correlation (Alpha)", 0.25}},
       "Weighted Pearson chi-square / sum of squared weights",
       kObservationWeights},
      {"exchangeable, subject weights for dropout (N counts the observed rows)",
       CLUSTFIT_CORR_EXCHANGEABLE,
       0,
       {1, 0.25},
       0.25,
       0,
       std::nullopt,
       {{"Exchangeable Correlation (Alpha)", 0.25}},
       "Pearson chi-square / (N - p)",
       kSubjectWeights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitRequest request;
    request.subjectColumns = {0};
    request.corrType = c.corrType;
    request.corrParam = c.corrParam;
    request.convergence = 1e-6;
    request.scale = c.fixedScale;
    // The weighting is assigned only when a case asks for it; otherwise the request keeps its own
    // default.
    request.dropout.requested = c.dropoutWeighting != 0;
    if (request.dropout.requested) request.dropout.weighting = c.dropoutWeighting;
    // The results record holds only a pointer to these values, so the vector has to live until
    // geeFitRows has returned.
    const std::vector<double> matrix = bandedCorrelation(4, c.band);
    CfGeeResults gee{};
    gee.formed = 1;
    // The unstructured case doubles as the one that did not converge, which covers the "No" text.
    gee.converged = c.corrType != CLUSTFIT_CORR_UNSTRUCTURED ? 1 : 0;
    gee.iterations = 7;
    gee.corrDim = 4;
    gee.workingCorrelation = matrix.data();
    gee.exchangeableAlpha = c.alpha;
    gee.ridge = c.ridge;
    // In binary floating point 0.1 + 0.2 is not the double nearest 0.3, so a scale that had been
    // rounded or passed through short text on its way into the row would not compare equal.
    gee.scale = c.fixedScale.value_or(0.1 + 0.2);
    // Variants are equal only when they hold the same alternative, so the iteration count has to
    // arrive as an int64_t; a double 7.0 would fail here.
    DescribedRows expected = {{"Converged", std::string(gee.converged ? "Yes" : "No")},
                              {"Iterations", int64_t{7}},
                              {"Convergence Criterion (Relative Change)", 1e-6}};
    expected.insert(expected.end(), c.parameterRows.begin(), c.parameterRows.end());
    expected.emplace_back("Scale", gee.scale);
    expected.emplace_back("Scale Method", std::string(c.scaleMethod));
    EXPECT_EQ(geeFitRows(gee, request), expected);
  }
}

// The scale and iterations are filled in while `formed` stays 0, so the empty result has to follow
// from that flag and not from a record that is all zeros.
TEST(GeeFitRows, NoneBeforeTheGeeRan) {
  CfGeeResults gee{};
  gee.scale = 2.0;
  gee.iterations = 3;
  EXPECT_TRUE(geeFitRows(gee, FitRequest()).empty());
}

TEST(GeeModelInfo, CountsAndNumbersStayNumbersBesideTexts) {
  HostTableObject host;
  ASSERT_NE(host.object(), nullptr);
  // One row for each kind of value, plus a missing double, which has to end up as an empty cell
  // and not as a number.
  const DescribedRows rows = {{"Correlation Structure", std::string("Exchangeable")},
                              {"Minimum Cluster Size", int64_t{2}},
                              {"Scale", 0.25},
                              {"Alpha", missingValue()}};
  const CfTable* made =
      writeDescriptionTable(host.object(), u"GEEModelInfo", "GEE", rows, {"A note."});
  ASSERT_NE(made, nullptr);
  const kernel::TableContents& table = kernel::tableContents(made);
  // The row count is asserted before any indexing, so a short table ends the test instead of
  // reading past its rows. In each row cell 0 is the description and cell 1 the value.
  ASSERT_EQ(table.rows.size(), 4u);
  EXPECT_EQ(table.rows[0][1].kind, kernel::CellKind::kText);
  EXPECT_EQ(table.rows[0][1].text, "Exchangeable");
  EXPECT_EQ(table.rows[1][1].kind, kernel::CellKind::kInteger);
  EXPECT_EQ(table.rows[1][1].integer, 2);
  EXPECT_EQ(table.rows[2][1].kind, kernel::CellKind::kDouble);
  EXPECT_EQ(table.rows[2][1].number, 0.25);
  EXPECT_EQ(table.rows[3][1].kind, kernel::CellKind::kEmpty);
  EXPECT_EQ(table.footnotes, std::vector<std::string>{"A note."});
}

TEST(PositionLabels, WithinLevelsThenPositionNumbers) {
  EXPECT_EQ(positionLabels({}, 4), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(positionLabels({"a", "b"}, 2), (std::vector<std::string>{"a", "b"}));
  // A position past the within-subject levels keeps its number.
  EXPECT_EQ(positionLabels({"a", "b"}, 3), (std::vector<std::string>{"a", "b", "3"}));
  // The dimension decides how many labels come back, so a level beyond it is dropped.
  EXPECT_TRUE(positionLabels({"a"}, 0).empty());
}

TEST(WithinLevelTexts, NumericLevelsInValueOrderFromUsableRowsOnly) {
  // Times 10, 2, 0.5 sort by value (byte order would put "10" before "2"); time 7 appears only
  // in a row whose response is missing, so it is no level.
  RequestArgs args;
  args.model = "y ~ x";
  args.subjectLists = {"id"};
  args.within = "t";
  Fixture f(
      "y,x,id,t\n"
      "1,1,a,10\n"
      "2,2,a,2\n"
      "3,3,b,0.5\n"
      ",4,b,7\n"
      "5,5,b,10\n",
      args);
  // Level 10 occurs under both subjects but is listed once.
  EXPECT_EQ(withinLevelTexts(f.request, *f.provider), (std::vector<std::string>{"0.5", "2", "10"}));
}

TEST(WithinLevelTexts, NoneWithoutAWithinSubjectEffect) {
  RequestArgs args;
  args.model = "y ~ x";
  args.subjectLists = {"id"};
  Fixture f("y,x,id\n1,1,a\n2,2,a\n3,3,b\n", args);
  EXPECT_TRUE(withinLevelTexts(f.request, *f.provider).empty());
}

// Writes the working correlation of a packed lower triangle and checks it reads back as the
// full symmetric matrix with the given labels.
void checkWorkingCorrelation(const std::vector<double>& packed,
                             const std::vector<std::string>& labels) {
  // The labels set the dimension, so `packed` must hold d * (d + 1) / 2 values; with fewer, the
  // lookups at the end would read past it.
  const int32_t d = static_cast<int32_t>(labels.size());
  HostTableObject host;
  ASSERT_NE(host.object(), nullptr);
  CfGeeResults gee{};
  gee.formed = 1;
  gee.corrDim = d;
  gee.workingCorrelation = packed.data();
  const CfTable* made =
      writeWorkingCorrelationTable(host.object(), "Working Correlation Matrix", labels, gee);
  ASSERT_NE(made, nullptr);
  const kernel::TableContents& table = kernel::tableContents(made);
  EXPECT_EQ(table.name, "WorkingCorrelation");
  EXPECT_EQ(table.title, "Working Correlation Matrix");
  // Column 0 carries the row labels and has an empty label itself, which shifts matrix column j to
  // table column j + 1.
  std::vector<std::string> names = {"RowName"};
  std::vector<std::string> columnLabelsExpected = {""};
  for (int32_t j = 0; j < d; ++j) {
    names.push_back("Col" + std::to_string(j + 1));
    columnLabelsExpected.push_back(labels[static_cast<size_t>(j)]);
  }
  EXPECT_EQ(columnNames(table), names);
  EXPECT_EQ(columnLabels(table), columnLabelsExpected);
  EXPECT_EQ(table.columns[0].type, CLUSTFIT_COLUMN_TEXT);
  ASSERT_EQ(table.rows.size(), static_cast<size_t>(d));
  for (int32_t i = 0; i < d; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::vector<kernel::TableCell>& row = table.rows[static_cast<size_t>(i)];
    EXPECT_EQ(row[0].text, labels[static_cast<size_t>(i)]);
    for (int32_t j = 0; j < d; ++j) {
      EXPECT_EQ(table.columns[static_cast<size_t>(j) + 1].type, CLUSTFIT_COLUMN_DOUBLE);
      // Only the lower triangle is stored, so the larger index is taken as the row. For i = 0, j =
      // 2 this gives r = 2, c = 0 and index 2 * 3 / 2 + 0 = 3, the same entry as for i = 2, j = 0.
      const int32_t r = std::max(i, j);
      const int32_t c = std::min(i, j);
      EXPECT_EQ(row[static_cast<size_t>(j) + 1].number,
                packed[static_cast<size_t>(r * (r + 1) / 2 + c)]);
    }
  }
}

TEST(WorkingCorrelation, ExchangeableLabelledByPositionWithoutAWithinEffect) {
  // Exchangeable with alpha 0.3 over 3 positions, packed by rows: 1; .3 1; .3 .3 1.
  const std::vector<double> packed = {1, 0.3, 1, 0.3, 0.3, 1};
  checkWorkingCorrelation(packed, positionLabels({}, 3));
}

TEST(WorkingCorrelation, Ar1LabelledByWithinLevels) {
  // AR(1) with rho 0.5 over the within-subject levels 0, 2, 4, 8: R_ij = 0.5^|i-j|.
  std::vector<double> packed;
  for (int32_t i = 0; i < 4; ++i) {
    // The exponent is the distance between positions, not between level values: levels 4 and 8 are
    // neighbours and get 0.5. The last row is 0.125, 0.25, 0.5, 1.
    for (int32_t j = 0; j <= i; ++j) packed.push_back(std::pow(0.5, i - j));
  }
  checkWorkingCorrelation(packed, positionLabels({"0", "2", "4", "8"}, 4));
}

TEST(WorkingCorrelation, NoTableWithoutAMatrixOrWithLabelsOfTheWrongCount) {
  HostTableObject host;
  ASSERT_NE(host.object(), nullptr);
  const std::vector<double> packed = {1, 0.2, 1};
  CfGeeResults gee{};
  gee.formed = 1;
  gee.corrDim = 2;
  // The labels match the dimension here, so the null matrix pointer is the only reason for
  // refusal.
  EXPECT_EQ(writeWorkingCorrelationTable(host.object(), "W", {"1", "2"}, gee), nullptr);
  gee.workingCorrelation = packed.data();
  // Now the matrix is present but there is one label for two positions.
  EXPECT_EQ(writeWorkingCorrelationTable(host.object(), "W", {"1"}, gee), nullptr);
  // The same object accepts the table once both conditions hold, which ties the two refusals above
  // to their input and not to the object.
  EXPECT_NE(writeWorkingCorrelationTable(host.object(), "W", {"1", "2"}, gee), nullptr);
}

TEST(FitStatistics, SevenCriteriaInOrderWithMissingValuesKept) {
  CfFitStatistics statistics{};
  statistics.minus2LogLikelihood = 100.0;
  statistics.aic = 108.0;
  statistics.aicc = 108.5;
  statistics.bic = 115.25;
  statistics.deviance = 40.0;
  statistics.pearsonChiSquare = missingValue();
  statistics.scale = 1.0;
  // Set although no row is expected for it: the list below has seven criteria and none is the
  // degrees of freedom.
  statistics.degreesOfFreedom = 36.0;
  // The second argument is left at its default of true, which keeps the deviance and Pearson rows
  // in the list.
  const NumberRows rows = fitStatisticsRows(statistics);
  const std::vector<std::string> criteria = {
      "-2 Log Likelihood", "AIC", "AICC", "BIC", "Deviance", "Pearson Chi-Square", "Scale"};
  const std::vector<double> values = {100.0, 108.0, 108.5, 115.25, 40.0, missingValue(), 1.0};
  HostTableObject host;
  ASSERT_NE(host.object(), nullptr);
  const CfTable* made =
      writeCriterionTable(host.object(), u"FitStatistics", "Fit Statistics", rows);
  ASSERT_NE(made, nullptr);
  const kernel::TableContents& table = kernel::tableContents(made);
  EXPECT_EQ(columnNames(table), (std::vector<std::string>{"Criterion", "Value"}));
  EXPECT_EQ(table.columns[0].type, CLUSTFIT_COLUMN_TEXT);
  EXPECT_EQ(table.columns[1].type, CLUSTFIT_COLUMN_DOUBLE);
  ASSERT_EQ(table.rows.size(), criteria.size());
  for (size_t i = 0; i < criteria.size(); ++i) {
    SCOPED_TRACE(criteria[i]);
    EXPECT_EQ(table.rows[i][0].text, criteria[i]);
    // Missing values are checked with isMissing, so the test does not depend on a missing value
    // comparing equal to itself.
    if (isMissing(values[i])) {
      EXPECT_TRUE(isMissing(table.rows[i][1].number));
    } else {
      EXPECT_EQ(table.rows[i][1].number, values[i]);
    }
  }
}

// The rows are checked straight from the function, without a table: a negative criterion keeps its
// sign, and a missing one keeps its row instead of being dropped.
TEST(FitCriteria, QicThenQicu) {
  CfGeeResults gee{};
  gee.formed = 1;
  gee.qic = -1222.5;
  gee.qicu = missingValue();
  const NumberRows rows = fitCriteriaRows(gee);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "QIC");
  EXPECT_EQ(rows[0].second, -1222.5);
  EXPECT_EQ(rows[1].first, "QICu");
  EXPECT_TRUE(isMissing(rows[1].second));
}

}  // namespace
}  // namespace clustfit::cli
