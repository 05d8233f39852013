// Parameter estimate tables: names, columns and labels of the three kinds at two confidence
// levels; aliased and zero-variance rows; Z and ProbZ against scipy; level cells of an
// interaction; cumulative intercept rows; previous-response rows; and the failures.
#include "engine/tables/parameter_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/tables/tables_test_util.h"

namespace clustfit::tables {
namespace {

using testing::TablesInstance;
using testing::TablesProvider;

// Standard normal quantiles Phi^-1(0.975) and Phi^-1(0.95) (scipy.stats.norm.ppf, scipy 1.10.1).
constexpr double kZ975 = 1.959963984540054;
// Belongs to the case with alpha 0.1, as 1 - 0.1/2 = 0.95.
constexpr double kZ95 = 1.6448536269514722;
// Two-sided p-values 2 (1 - Phi(|z|)) = 2 norm.sf(|z|) (scipy 1.10.1) at the z given.
constexpr double kP0_5 = 0.6170750774519738;
// The p-value constants are named after |z|, so rows with z = -2 and z = 2 share kP2.
constexpr double kP1 = 0.31731050786291415;
constexpr double kP2 = 0.04550026389635839;
constexpr double kP2_5 = 0.012419330651552265;
constexpr double kP3 = 0.0026997960632601866;
constexpr double kP4 = 6.334248366623973e-05;

constexpr double kValueTolerance = 1e-12;
// An absolute bound, tighter than the one for values because the p-values are small: for kP4,
// about 6.3e-5, it still checks some nine digits.
constexpr double kProbabilityTolerance = 1e-14;

// An expected row; NaN in z marks missing Z and ProbZ.
struct Row {
  std::string name;
  // May be shorter than the number of level columns in the table; expectRows wants the remaining
  // cells empty.
  std::vector<std::string> levels;
  double estimate;
  double stdErr;
  double z;
  double probZ;
};

// NaN is unequal even to itself, so expectRows recognises it with std::isnan and never compares it
// as a number.
const double kNoZ = std::nan("");

// Compares a whole table with the expected rows. The limits are not part of Row: they are worked
// out here from the estimate, the standard error and the caller's quantile, which comes from scipy
// and not from the code under test.
void expectRows(const kernel::TableContents& table,
                const std::vector<Row>& rows,
                double quantile,
                const std::string& nameColumn) {
  // Has to be fatal, because the loop below indexes both row lists with the same r. It ends this
  // helper only; the calling test goes on.
  ASSERT_EQ(table.rows.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name + " row " + std::to_string(r));
    EXPECT_EQ(testing::text(table, r, nameColumn), row.name);
    // Has no upper bound of its own and stops at the first LevelN column the table lacks, so a
    // table without level columns is checked without any special case.
    for (size_t place = 0;; ++place) {
      const std::string column = "Level" + std::to_string(place + 1);
      if (table.findColumn(column) < 0) break;
      const std::string expected = place < row.levels.size() ? row.levels[place] : "";
      EXPECT_EQ(testing::text(table, r, column), expected) << column;
    }
    EXPECT_NEAR(testing::number(table, r, "Estimate"), row.estimate, kValueTolerance);
    EXPECT_NEAR(testing::number(table, r, "StdErr"), row.stdErr, kValueTolerance);
    // The limits are checked for aliased and zero-variance rows too, where a standard error of 0
    // makes both equal to the estimate.
    EXPECT_NEAR(testing::number(table, r, "LowerCL"),
                row.estimate - quantile * row.stdErr,
                kValueTolerance);
    EXPECT_NEAR(testing::number(table, r, "UpperCL"),
                row.estimate + quantile * row.stdErr,
                kValueTolerance);
    // Z and ProbZ go missing together, so the NaN in z decides for both and probZ is not looked
    // at.
    if (std::isnan(row.z)) {
      EXPECT_TRUE(testing::isMissingCell(table, r, "Z"));
      EXPECT_TRUE(testing::isMissingCell(table, r, "ProbZ"));
    } else {
      EXPECT_NEAR(testing::number(table, r, "Z"), row.z, kValueTolerance);
      EXPECT_NEAR(testing::number(table, r, "ProbZ"), row.probZ, kProbabilityTolerance);
    }
  }
}

// Intercept, trt (A, B, Ctl; B aliased), x. Estimated: Intercept 0.5 (variance 0.04), trt A
// -1.2 (0.09), trt Ctl 0.8 (variance 0), x 0.03 (0.0001). Off-diagonal covariances are
// distinct small numbers that must never be read as variances.
struct MainEffectsModel {
  MainEffectsModel() {
    // The texts are padded with blanks to a common length, while the expected rows hold "A" and
    // "B": the table must show them without the trailing blanks.
    provider.addClassVariable("trt", {"A  ", "B  ", "Ctl"});
    // Each effect gives its name, the indices of its class variables and its level combinations.
    // The one for trt refers to variable 0 and has three combinations of one index each.
    provider.setEffects({{u"Intercept", {}, {}}, {u"trt", {0}, {{0}, {1}, {2}}}, {u"x", {}, {}}});
  }
  // The record points into this object's string and vectors, so the object must outlive the call
  // and `active` must be set before this runs.
  ParameterTableInput input(core::FitState* state, int32_t kind, double alpha) {
    // Zeroing the record leaves the distribution, link, levels and prevYCount at 0, so the table
    // has one block of effects and no cumulative or lag rows.
    ParameterTableInput in{};
    in.kind = kind;
    in.model = state->responseModel;
    in.parameterActive = active.c_str();
    in.activeLength = static_cast<int32_t>(active.size());
    in.estimates = estimates.data();
    in.estimateCount = static_cast<int32_t>(estimates.size());
    in.covariance = covariance.data();
    in.alpha = alpha;
    return in;
  }
  TablesProvider provider;
  // The '0' is the third position, trt B. The model has five design columns, so the sixth flag is
  // not reached.
  std::string active = "110111";  // one byte per design column and a spare
  // Four values for five design columns, because the aliased trt B has none.
  std::vector<double> estimates = {0.5, -1.2, 0.8, 0.03};
  // The variances sit at indices 0, 2, 5 and 9. An index error would pick up one of the small
  // off-diagonal numbers and show a wrong standard error.
  std::vector<double> covariance = {0.04,  // row 0
                                    0.001,
                                    0.09,  // row 1
                                    0.002,
                                    0.003,
                                    0.0,  // row 2
                                    0.004,
                                    0.005,
                                    0.006,
                                    1e-4};  // row 3
};

// Z is the estimate over the standard error: 0.5 / 0.2 = 2.5 and -1.2 / 0.3 = -4. Ctl keeps its
// estimate of 0.8 although it has no Z, unlike the aliased B, whose estimate is 0.
std::vector<Row> mainEffectsRows() {
  return {
      {"Intercept", {}, 0.5, 0.2, 2.5, kP2_5},
      {"trt", {"A"}, -1.2, 0.3, -4.0, kP4},
      {"trt", {"B"}, 0.0, 0.0, kNoZ, kNoZ},    // aliased
      {"trt", {"Ctl"}, 0.8, 0.0, kNoZ, kNoZ},  // zero variance
      {"x", {}, 0.03, 0.01, 3.0, kP3},
  };
}

// Runs the same model through the three kinds, then the empirical kind again with alpha 0.1, so
// that the quantile and the percentage in the limit labels are seen to follow alpha.
TEST(ParameterTable, KindsAndConfidenceLevels) {
  struct Case {
    int32_t kind;
    double alpha;
    double quantile;
    const char* table;
    const char* nameColumn;
    const char* stdErrLabel;
    const char* percent;
  };
  const Case cases[] = {
      {kEmpiricalEstimatesTable,
       0.05,
       kZ975,
       "GEEEmpPEst",
       "Parm",
       "Empirical Standard Error Estimates",
       "95"},
      {kModelEstimatesTable,
       0.05,
       kZ975,
       "GEEModPEst",
       "Parm",
       "Model-Based Standard Error Estimates",
       "95"},
      {kMissModelEstimatesTable, 0.05, kZ975, "MissModelPEst", "Parameter", "Standard Error", "95"},
      {kEmpiricalEstimatesTable,
       0.1,
       kZ95,
       "GEEEmpPEst",
       "Parm",
       "Empirical Standard Error Estimates",
       "90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " at " + c.percent);
    // Model and instance are new for each case, so no table carries over. The instance is declared
    // second and therefore destroyed before the provider it was given.
    MainEffectsModel model;
    TablesInstance instance(FitOptions{}, model.provider.provider());
    ASSERT_EQ(buildParameterTable(instance.state(), model.input(instance.state(), c.kind, c.alpha))
                  .code(),
              0);
    // Widens the ASCII name character by character, since the lookup takes a char16_t string.
    const std::u16string name(c.table, c.table + std::string(c.table).size());
    const kernel::TableContents* table = instance.table(name.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->title, "");

    const std::string percent = c.percent;
    // Listed in table order and compared by index, so a column in the wrong place fails as well as
    // a wrong label, type or width.
    const struct {
      std::string name;
      std::string label;
      bool hasLabel;
      int32_t type;
      int32_t width;
    } columns[] = {
        {c.nameColumn, "Parameter", true, CLUSTFIT_COLUMN_TEXT, 9},  // "Intercept"
        {"Level1", "", false, CLUSTFIT_COLUMN_TEXT, 3},              // "Ctl"
        {"Estimate", "Estimate", true, CLUSTFIT_COLUMN_DOUBLE, 8},
        {"StdErr", c.stdErrLabel, true, CLUSTFIT_COLUMN_DOUBLE, 8},
        {"LowerCL", percent + "% Lower Confidence Limit", true, CLUSTFIT_COLUMN_DOUBLE, 8},
        {"UpperCL", percent + "% Upper Confidence Limit", true, CLUSTFIT_COLUMN_DOUBLE, 8},
        {"Z", "Z", true, CLUSTFIT_COLUMN_DOUBLE, 8},
        {"ProbZ", "Pr > |Z|", true, CLUSTFIT_COLUMN_DOUBLE, 8},
    };
    // Must stop the test on a mismatch, or the loop would index past the shorter list.
    ASSERT_EQ(table->columns.size(), std::size(columns));
    for (size_t i = 0; i < std::size(columns); ++i) {
      SCOPED_TRACE(columns[i].name);
      EXPECT_EQ(table->columns[i].name, columns[i].name);
      EXPECT_EQ(table->columns[i].label, columns[i].label);
      EXPECT_EQ(table->columns[i].hasLabel, columns[i].hasLabel);
      EXPECT_EQ(table->columns[i].type, columns[i].type);
      EXPECT_EQ(table->columns[i].width, columns[i].width);
    }
    expectRows(*table, mainEffectsRows(), c.quantile, c.nameColumn);
  }
}

// Intercept, a*b (2 x 2 levels, every combination estimated), x: two level columns, filled for
// the interaction and empty for the other effects.
TEST(ParameterTable, InteractionFillsBothLevelColumns) {
  TablesProvider provider;
  provider.addClassVariable("a", {"lo", "hi"});
  // "p " carries a trailing blank that must not show in the cell, and "qqqq" sets the width of the
  // second level column.
  provider.addClassVariable("b", {"p ", "qqqq"});
  // The interaction names variables 0 and 1, and its combinations vary the second one fastest; the
  // rows are expected in that same order.
  provider.setEffects(
      {{u"Intercept", {}, {}}, {u"a*b", {0, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}}, {u"x", {}, {}}});
  TablesInstance instance(FitOptions{}, provider.provider());
  const std::string active = "111111";
  // One estimate per flag: the intercept, four combinations of a*b, and x.
  const std::vector<double> estimates = {1.0, 0.5, 1.0, -2.0, 1.5, 0.25};
  // Variances 4, 1, 0.25, 1, 0.36, 0.0625 on the diagonal (j(j+3)/2); zeros elsewhere.
  std::vector<double> covariance(21, 0.0);
  const double variances[] = {4.0, 1.0, 0.25, 1.0, 0.36, 0.0625};
  // The diagonal entries land at 0, 2, 5, 9, 14 and 20, the last of the 21 packed elements.
  for (int j = 0; j < 6; ++j) covariance[static_cast<size_t>(j * (j + 3) / 2)] = variances[j];
  ParameterTableInput input{};
  input.kind = kModelEstimatesTable;
  input.model = instance.state()->responseModel;
  input.parameterActive = active.c_str();
  input.activeLength = 6;
  input.estimates = estimates.data();
  input.estimateCount = 6;
  input.covariance = covariance.data();
  input.alpha = 0.05;

  ASSERT_EQ(buildParameterTable(instance.state(), input).code(), 0);
  const kernel::TableContents* table = instance.table(u"GEEModPEst");
  ASSERT_NE(table, nullptr);
  // The level columns must directly follow the name column, which is column 0.
  ASSERT_EQ(table->findColumn("Level1"), 1);
  ASSERT_EQ(table->findColumn("Level2"), 2);
  EXPECT_EQ(table->columns[1].width, 2);  // "lo", "hi"
  EXPECT_EQ(table->columns[2].width, 4);  // "qqqq"
  expectRows(*table,
             {
                 {"Intercept", {}, 1.0, 2.0, 0.5, kP0_5},
                 {"a*b", {"lo", "p"}, 0.5, 1.0, 0.5, kP0_5},
                 {"a*b", {"lo", "qqqq"}, 1.0, 0.5, 2.0, kP2},
                 {"a*b", {"hi", "p"}, -2.0, 1.0, -2.0, kP2},
                 {"a*b", {"hi", "qqqq"}, 1.5, 0.6, 2.5, kP2_5},
                 {"x", {}, 0.25, 0.25, 1.0, kP1},
             },
             kZ975,
             "Parm");
}

// A cumulative logit model of 4 levels shows its intercept column as three intercepts; the
// effects after it take the active positions from the second on.
TEST(ParameterTable, CumulativeInterceptRows) {
  struct Case {
    const char* name;
    std::string active;
    std::vector<double> estimates;
    std::vector<Row> rows;
  };
  // The intercept has one flag but three estimates. In "111" the slope reads the second flag and
  // takes the fourth estimate, 0.7; in "101" that flag is '0', so the slope row is zeros and three
  // estimates are enough. If the intercept rows moved the position, the slope would miss its own
  // flag.
  const std::vector<Case> cases = {
      {"SlopeEstimated",
       "111",
       {-1.0, 0.2, 1.5, 0.7},
       {{"Intercept1", {}, -1.0, 0.5, -2.0, kP2},
        {"Intercept2", {}, 0.2, 0.4, 0.5, kP0_5},
        {"Intercept3", {}, 1.5, 0.6, 2.5, kP2_5},
        {"x", {}, 0.7, 0.7, 1.0, kP1}}},
      {"SlopeAliased",
       "101",
       {-1.0, 0.2, 1.5},
       {{"Intercept1", {}, -1.0, 0.5, -2.0, kP2},
        {"Intercept2", {}, 0.2, 0.4, 0.5, kP0_5},
        {"Intercept3", {}, 1.5, 0.6, 2.5, kP2_5},
        {"x", {}, 0.0, 0.0, kNoZ, kNoZ}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablesProvider provider;
    provider.setEffects({{u"Intercept", {}, {}}, {u"x", {}, {}}});
    TablesInstance instance(FitOptions{}, provider.provider());
    // Their square roots are the expected standard errors 0.5, 0.4, 0.6 and 0.7; the aliased case
    // uses the first three.
    const double variances[] = {0.25, 0.16, 0.36, 0.49};
    const size_t k = c.estimates.size();
    // k(k+1)/2 elements, 10 for four estimates and 6 for three. The 0.01 fill would show up as a
    // standard error of 0.1 if an off-diagonal element were taken for a variance.
    std::vector<double> covariance(k * (k + 1) / 2, 0.01);
    for (size_t j = 0; j < k; ++j) covariance[j * (j + 3) / 2] = variances[j];
    ParameterTableInput input{};
    input.kind = kEmpiricalEstimatesTable;
    input.model = instance.state()->responseModel;
    input.parameterActive = c.active.c_str();
    input.activeLength = static_cast<int32_t>(c.active.size());
    input.estimates = c.estimates.data();
    input.estimateCount = static_cast<int32_t>(k);
    input.covariance = covariance.data();
    input.alpha = 0.05;
    input.distribution = CLUSTFIT_DIST_MULTINOMIAL;
    input.link = CLUSTFIT_LINK_LOGIT;
    // Four levels give three cumulative intercepts.
    input.responseLevels = 4;

    ASSERT_EQ(buildParameterTable(instance.state(), input).code(), 0);
    const kernel::TableContents* table = instance.table(u"GEEEmpPEst");
    ASSERT_NE(table, nullptr);
    // No effect has a class variable, so there must be no level column at all.
    EXPECT_EQ(table->findColumn("Level1"), -1);
    expectRows(*table, c.rows, kZ975, "Parm");
  }
}

// Leaves the response variable null, so the table neither repeats the effects per level nor splits
// the intercept: the link rules out cumulative rows, and four levels still give one Intercept and
// one x row from two estimates.
TEST(ParameterTable, GeneralizedLogitKeepsTheInterceptRow) {
  TablesProvider provider;
  provider.setEffects({{u"Intercept", {}, {}}, {u"x", {}, {}}});
  TablesInstance instance(FitOptions{}, provider.provider());
  const std::string active = "111";
  const std::vector<double> estimates = {-1.0, 0.7};
  const std::vector<double> covariance = {0.25, 0.01, 0.49};
  ParameterTableInput input{};
  input.kind = kEmpiricalEstimatesTable;
  input.model = instance.state()->responseModel;
  input.parameterActive = active.c_str();
  input.activeLength = 3;
  input.estimates = estimates.data();
  input.estimateCount = 2;
  input.covariance = covariance.data();
  input.alpha = 0.05;
  input.distribution = CLUSTFIT_DIST_MULTINOMIAL;
  input.link = CLUSTFIT_LINK_GENERALIZED_LOGIT;
  input.responseLevels = 4;
  ASSERT_EQ(buildParameterTable(instance.state(), input).code(), 0);
  const kernel::TableContents* table = instance.table(u"GEEEmpPEst");
  ASSERT_NE(table, nullptr);
  expectRows(*table,
             {{"Intercept", {}, -1.0, 0.5, -2.0, kP2}, {"x", {}, 0.7, 0.7, 1.0, kP1}},
             kZ975,
             "Parm");
}

// The missingness model with two previous responses: rows "response_1" and "response_2"
// after the effects, the first aliased; the name column is as wide as the longest of them.
TEST(ParameterTable, PreviousResponseRows) {
  TablesProvider provider;
  provider.setEffects({{u"Intercept", {}, {}}, {u"z", {}, {}}});
  TablesInstance instance(FitOptions{}, provider.provider());
  // The first two flags belong to the effects and the last two to the lag rows, so the '0' aliases
  // lag 1.
  const std::string active = "1101";
  // The third estimate, 0.7, must reach "response_2", as the aliased "response_1" uses none.
  const std::vector<double> estimates = {-1.0, 0.2, 0.7};
  const std::vector<double> covariance = {0.25, 0.0, 0.16, 0.0, 0.0, 0.49};
  const std::string response = "response";
  ParameterTableInput input{};
  // Lag rows are written for this kind alone; with another one prevYCount would have no effect.
  input.kind = kMissModelEstimatesTable;
  input.model = instance.state()->responseModel;
  input.parameterActive = active.c_str();
  input.activeLength = 4;
  input.estimates = estimates.data();
  input.estimateCount = 3;
  input.covariance = covariance.data();
  input.alpha = 0.05;
  input.prevYCount = 2;
  input.responseName = response.c_str();
  input.responseNameLength = static_cast<int64_t>(response.size());

  ASSERT_EQ(buildParameterTable(instance.state(), input).code(), 0);
  const kernel::TableContents* table = instance.table(u"MissModelPEst");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->columns[0].name, "Parameter");
  EXPECT_EQ(table->columns[0].width, 10);  // "response_1"
  expectRows(*table,
             {{"Intercept", {}, -1.0, 0.5, -2.0, kP2},
              {"z", {}, 0.2, 0.4, 0.5, kP0_5},
              {"response_1", {}, 0.0, 0.0, kNoZ, kNoZ},
              {"response_2", {}, 0.7, 0.7, 1.0, kP1}},
             kZ975,
             "Parameter");
}

// Each case must give -1 and leave the instance without a table, whether it fails before the table
// is opened or after rows have been written.
TEST(ParameterTable, FailuresLeaveNoTable) {
  struct Case {
    const char* name;
    int32_t kind;
    std::string active;
    bool tableObject;
  };
  // With "111111" trt B counts as estimated, so five rows need five estimates and only four exist:
  // the failure comes at x, after four committed rows. Kind 14 is turned away before a table is
  // opened.
  const Case cases[] = {
      {"TooFewEstimates", kEmpiricalEstimatesTable, "111111", true},
      {"UnknownKind", 14, "110111", true},
      {"NoTableObject", kEmpiricalEstimatesTable, "110111", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainEffectsModel model;
    // Replaced before input() is called below, which takes the string's pointer and length.
    model.active = c.active;
    TablesInstance instance(FitOptions{}, model.provider.provider());
    // Kept so that the instance can get its table object back after the call, before the tables
    // are counted and the instance is destroyed.
    CfTableObject* object = instance.state()->tableObject;
    if (!c.tableObject) instance.state()->tableObject = nullptr;
    EXPECT_EQ(
        buildParameterTable(instance.state(), model.input(instance.state(), c.kind, 0.05)).code(),
        -1);
    instance.state()->tableObject = object;
    EXPECT_EQ(instance.tableCount(), 0u);
  }
}

}  // namespace
}  // namespace clustfit::tables
