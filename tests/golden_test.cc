// Reference results: every case of tests/data/fixtures/cases.json is fitted by the clustfit
// program and its JSON tables are compared with the case's expected numbers (independent
// implementations) under the stated tolerances. A case with expected score tests runs with
// --score-tests, one with an expected sample of per-observation statistics with --obstats.
// Cases are data: one parameterized test runs them all, and a new case needs no code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;
using clustfit::testing::number;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::readFile;
using testing::shellQuoted;

const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kFixtures = CLUSTFIT_FIXTURES_DIR;

// Tolerances of the reference results, run at --converge 1e-10 --max-iter 200.
constexpr double kEstimateTolerance = 1e-6;      // x max(|expected|, its standard error)
constexpr double kRelativeTolerance = 1e-5;      // standard errors, scale, QIC, QICu
constexpr double kCorrelationTolerance = 1e-6;   // absolute, working correlation elements
constexpr double kFitStatisticTolerance = 1e-7;  // relative, initial-model fit statistics
constexpr double kScoreTestTolerance = 1e-5;     // relative, score statistics and p-values
constexpr double kObservationTolerance = 1e-6;   // relative, per-observation statistics
constexpr double kObservationFloor = 1e-9;       // absolute, per-observation values near zero

// One case of cases.json; printed by its id in test names and messages.
struct GoldenCase {
  json data;
};

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.data.at("id").get<std::string>(); }

std::vector<GoldenCase> loadCases() {
  const json cases = json::parse(readFile(fs::path(kFixtures) / "cases.json"));
  std::vector<GoldenCase> out;
  for (const json& c : cases) out.push_back({c});
  return out;
}

// The scratch folder of one case (its program output, --obstats file, fixed matrix).
fs::path scratchDir(const std::string& id) { return testing::scratchDir("golden_" + id); }

std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool given(const json& c, const char* key) { return c.contains(key) && !c.at(key).is_null(); }

bool expects(const json& c, const char* key) { return given(c.at("expected"), key); }

// An effect as the program names it: "a*b" of the cases is the term a:b.
std::string effectName(std::string effect) {
  std::replace(effect.begin(), effect.end(), '*', ':');
  return effect;
}

fs::path obstatsPath(const json& c) { return scratchDir(c.at("id")) / "obstats.csv"; }

// The model formula of a case: an effect "a*b" of its list is the single term a:b.
std::string formula(const json& c) {
  std::string model = given(c, "response") ? text(c.at("response"))
                                           : text(c.at("events")) + "/" + text(c.at("trials"));
  model += " ~ ";
  bool first = true;
  for (const json& effect : c.at("effects")) {
    std::string term = effect.get<std::string>();
    std::replace(term.begin(), term.end(), '*', ':');
    if (!first) model += " + ";
    model += term;
    first = false;
  }
  if (!c.at("intercept").get<bool>()) model += " - 1";
  return model;
}

// The fixed working correlation of a case as a CSV file of its rows.
std::string writeFixedMatrix(const json& c) {
  const fs::path path = scratchDir(c.at("id")) / "fixed.csv";
  std::ofstream file(path, std::ios::binary);
  for (const json& row : c.at("fixed_matrix")) {
    bool first = true;
    for (const json& value : row) {
      if (!first) file << ',';
      file << value.dump();
      first = false;
    }
    file << '\n';
  }
  return path.string();
}

std::vector<std::string> commandLine(const json& c) {
  std::vector<std::string> args = {"fit", c.at("data"), "--model", formula(c)};
  const auto add = [&](const char* option, const std::string& value) {
    args.push_back(option);
    args.push_back(value);
  };
  if (!c.at("class").empty()) {
    std::string list;
    for (const json& name : c.at("class")) {
      if (!list.empty()) list += ',';
      list += text(name);
    }
    add("--class", list);
  }
  add("--dist", c.at("dist"));
  add("--link", c.at("link"));
  if (given(c, "subject")) add("--subject", text(c.at("subject")));
  if (given(c, "within")) add("--within", text(c.at("within")));
  if (given(c, "corr")) {
    const std::string corr = c.at("corr");
    add("--corr", corr == "fixed" ? "fixed:" + writeFixedMatrix(c) : corr);
  }
  if (given(c, "weight")) add("--weight", text(c.at("weight")));
  if (given(c, "freq")) add("--freq", text(c.at("freq")));
  if (given(c, "offset")) add("--offset", text(c.at("offset")));
  if (given(c, "event_level")) add("--event", text(c.at("event_level")));
  add("--format", "json");
  add("--converge", "1e-10");
  add("--max-iter", "200");
  if (expects(c, "score_tests")) args.push_back("--score-tests");
  if (expects(c, "obstats_sample")) add("--obstats", obstatsPath(c).string());
  return args;
}

struct CaseRun {
  int status = -1;
  std::string command;
  json output;
  std::string err;
};

// Runs the program from the fixtures folder, so data files are named as the cases name them;
// `extra` options follow the case's own, and `tag` names the run's scratch folder.
CaseRun runCase(const json& c,
                const std::vector<std::string>& extra = {},
                const std::string& tag = "golden") {
  std::vector<std::string> args = commandLine(c);
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string id = c.at("id");
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, tag + "_" + id, ""}, args);
  CaseRun run;
  for (const std::string& arg : args) run.command += ' ' + shellQuoted(arg);
  run.status = result.status;
  run.output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  run.err = result.err;
  return run;
}

// Compares numbers of one case, reports every one out of tolerance, and keeps the largest
// discrepancy in units of its tolerance for the case's summary line.
class Checker {
 public:
  ~Checker() {
    if (worstRatio_ > 0) {
      std::printf("[ worst    ] %s: %.3g x tolerance\n", worstWhat_.c_str(), worstRatio_);
    }
  }

  void near(const std::string& what, double got, double expected, double tolerance) {
    const double difference = std::fabs(got - expected);
    const double ratio = tolerance > 0     ? difference / tolerance
                         : difference == 0 ? 0
                                           : std::numeric_limits<double>::infinity();
    if (std::isnan(got) || ratio > worstRatio_) {
      worstRatio_ = std::isnan(got) ? std::numeric_limits<double>::infinity() : ratio;
      worstWhat_ = what;
    }
    if (std::isnan(got) || ratio > 1) {
      ADD_FAILURE() << what << ": got " << formatted(got) << ", expected " << formatted(expected)
                    << " (difference " << formatted(difference) << ", tolerance "
                    << formatted(tolerance) << ")";
    }
  }

  void relative(const std::string& what, double got, double expected, double tolerance) {
    near(what, got, expected, tolerance * std::fabs(expected));
  }

 private:
  static std::string formatted(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
  }

  double worstRatio_ = 0;
  std::string worstWhat_;
};

// The value of a "Description"/"Value" row, or none.
const json* describedValue(const json& table, const std::string& description) {
  for (const json& row : table.at("rows")) {
    if (row.at("Description") == description) return &row.at("Value");
  }
  return nullptr;
}

// "Criterion"/"Value" rows.
double criterionValue(const json& table, const std::string& criterion) {
  for (const json& row : table.at("rows")) {
    if (row.at("Criterion") == criterion) return number(row.at("Value"));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

void checkCount(const json& table, const std::string& description, const json& expected) {
  const json* value = describedValue(table, description);
  if (value == nullptr) {
    ADD_FAILURE() << "GEEModelInfo has no row \"" << description << "\"";
    return;
  }
  EXPECT_TRUE(value->is_number_integer()) << description << " is " << value->dump();
  EXPECT_EQ(text(*value), std::to_string(expected.get<int64_t>())) << description;
}

void checkObservationCounts(const json& output, const json& expected) {
  const json* nobs = findTable(output, "NObs");
  if (nobs == nullptr || nobs->at("rows").empty()) {
    ADD_FAILURE() << "no NObs table";
    return;
  }
  // Every NObs row carries all the statistics in its columns.
  const json& row = nobs->at("rows").at(0);
  const std::pair<const char*, const char*> counts[] = {{"n_obs_read", "NObsRead"},
                                                        {"n_obs_used", "NObsUsed"},
                                                        {"sum_freq_used", "SumFreqsUsed"},
                                                        {"sum_weights", "SumWeights"}};
  for (const auto& [key, column] : counts) {
    if (!given(expected, key)) continue;
    ASSERT_TRUE(row.contains(column)) << "NObs has no column " << column;
    EXPECT_EQ(number(row.at(column)), expected.at(key).get<double>()) << column;
  }
}

std::string levelsText(const std::vector<std::string>& levels) {
  std::string joined;
  for (const std::string& level : levels) {
    if (!joined.empty()) joined += ' ';
    joined += level;
  }
  return joined;
}

// Parameter rows of an estimates table against the expected rows, in design order: each row
// must name the expected effect and levels. `seKey` is the expected standard error of this
// table; `scaleKey` the standard error that scales the estimate's tolerance.
void checkEstimates(Checker* checker,
                    const json& output,
                    const std::string& tableName,
                    const json& parameters,
                    const std::string& seKey,
                    const std::string& scaleKey) {
  const json* table = findTable(output, tableName);
  if (table == nullptr) {
    ADD_FAILURE() << "no " << tableName << " table";
    return;
  }
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), parameters.size()) << tableName << " rows";
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows.at(i);
    const json& want = parameters.at(i);
    std::string effect = want.at("effect");
    std::replace(effect.begin(), effect.end(), '*', ':');
    const std::vector<std::string> levels = want.at("levels");
    std::vector<std::string> gotLevels;
    for (size_t k = 1; row.contains("Level" + std::to_string(k)); ++k) {
      const json& cell = row.at("Level" + std::to_string(k));
      if (cell.is_string() && !cell.get<std::string>().empty()) gotLevels.push_back(cell);
    }
    const std::string label = tableName + " " + effect + " " + levelsText(levels);
    EXPECT_EQ(text(row.at("Parm")), effect) << tableName << " row " << i + 1;
    EXPECT_EQ(gotLevels, levels) << tableName << " row " << i + 1;
    const bool aliased = want.value("aliased", false);
    const double estimate = aliased ? 0.0 : want.at("estimate").get<double>();
    const double se = aliased ? 0.0 : want.at(seKey).get<double>();
    const double scaleSe = aliased ? 0.0 : want.at(scaleKey).get<double>();
    checker->near(label + " estimate",
                  number(row.at("Estimate")),
                  estimate,
                  kEstimateTolerance * std::max(std::fabs(estimate), scaleSe));
    checker->relative(label + " standard error", number(row.at("StdErr")), se, kRelativeTolerance);
  }
}

void checkWorkingCorrelation(Checker* checker, const json& output, const json& expected) {
  const json* table = findTable(output, "WorkingCorrelation");
  if (table == nullptr) {
    ADD_FAILURE() << "no WorkingCorrelation table";
    return;
  }
  const std::vector<std::string> labels = expected.at("position_labels");
  const json& matrix = expected.at("matrix");
  const size_t d = labels.size();
  ASSERT_EQ(table->at("columns").size(), d + 1) << "WorkingCorrelation columns";
  for (size_t j = 0; j < d; ++j) {
    const json& column = table->at("columns").at(j + 1);
    EXPECT_EQ(column.at("name"), "Col" + std::to_string(j + 1));
    EXPECT_EQ(column.at("label"), labels[j]);
  }
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), d) << "WorkingCorrelation rows";
  for (size_t i = 0; i < d; ++i) {
    EXPECT_EQ(text(rows.at(i).at("RowName")), labels[i]);
    for (size_t j = 0; j < d; ++j) {
      checker->near("R(" + labels[i] + ", " + labels[j] + ")",
                    number(rows.at(i).at("Col" + std::to_string(j + 1))),
                    matrix.at(i).at(j).get<double>(),
                    kCorrelationTolerance);
    }
  }
}

// A case with a subject: the GEE fit.
void checkGeeCase(Checker* checker, const json& output, const json& expected) {
  checkObservationCounts(output, expected);
  const json* info = findTable(output, "GEEModelInfo");
  if (info == nullptr) {
    ADD_FAILURE() << "no GEEModelInfo table";
  } else {
    checkCount(*info, "Number of Clusters", expected.at("n_clusters"));
    checkCount(*info, "Maximum Cluster Size", expected.at("max_cluster_size"));
    checkCount(*info, "Minimum Cluster Size", expected.at("min_cluster_size"));
    checkCount(
        *info, "Correlation Matrix Dimension", expected.at("working_correlation").at("dimension"));
    const json* scale = describedValue(*info, "Scale");
    if (scale == nullptr) {
      ADD_FAILURE() << "GEEModelInfo has no row \"Scale\"";
    } else {
      // A number in full precision.
      checker->relative(
          "scale", number(*scale), expected.at("scale").get<double>(), kRelativeTolerance);
    }
  }
  const json& parameters = expected.at("parameters");
  checkEstimates(checker, output, "GEEEmpPEst", parameters, "se_empirical", "se_empirical");
  checkEstimates(checker, output, "GEEModPEst", parameters, "se_model", "se_empirical");
  checkWorkingCorrelation(checker, output, expected.at("working_correlation"));
  const json* criteria = findTable(output, "FitCriteria");
  if (criteria == nullptr) {
    ADD_FAILURE() << "no FitCriteria table";
  } else {
    checker->relative("QIC",
                      criterionValue(*criteria, "QIC"),
                      expected.at("qic").get<double>(),
                      kRelativeTolerance);
    checker->relative("QICu",
                      criterionValue(*criteria, "QICu"),
                      expected.at("qicu").get<double>(),
                      kRelativeTolerance);
  }
}

// A case without a subject: the initial model with its fit statistics, and the model-based
// standard errors from the Pearson dispersion.
void checkGlmCase(Checker* checker, const json& output, const json& expected) {
  checkObservationCounts(output, expected);
  const json& parameters = expected.at("glm").at("parameters");
  checkEstimates(
      checker, output, "GEEModPEst", parameters, "se_model_pearson_phi", "se_model_pearson_phi");
  const json* table = findTable(output, "FitStatistics");
  if (table == nullptr) {
    ADD_FAILURE() << "no FitStatistics table";
    return;
  }
  const json& statistics = expected.at("initial_model").at("fit_statistics");
  const std::pair<const char*, const char*> rows[] = {{"-2 Log Likelihood", "minus2loglik"},
                                                      {"AIC", "aic"},
                                                      {"AICC", "aicc"},
                                                      {"BIC", "bic"},
                                                      {"Deviance", "deviance"},
                                                      {"Pearson Chi-Square", "pearson_chisq"}};
  for (const auto& [criterion, key] : rows) {
    checker->relative(criterion,
                      criterionValue(*table, criterion),
                      statistics.at(key).get<double>(),
                      kFitStatisticTolerance);
  }
  // The scale parameter of the family (variance, dispersion, shape or k), 1 without one.
  const double scale =
      given(statistics, "scale_ml") ? statistics.at("scale_ml").get<double>() : 1.0;
  checker->relative("Scale", criterionValue(*table, "Scale"), scale, kFitStatisticTolerance);
}

// "ScoreTests" rows against the expected tests, by effect: degrees of freedom exactly, the
// statistic and p-value within their tolerance; a test expected without a statistic (its refit
// did not converge) must show all three missing.
void checkScoreTests(Checker* checker, const json& output, const json& expected) {
  const json* table = findTable(output, "ScoreTests");
  if (table == nullptr) {
    ADD_FAILURE() << "no ScoreTests table";
    return;
  }
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), expected.size()) << "ScoreTests rows";
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows.at(i);
    const json& want = expected.at(i);
    const std::string effect = effectName(want.at("effect"));
    EXPECT_EQ(text(row.at("Effect")), effect) << "ScoreTests row " << i + 1;
    if (want.at("chisq").is_null()) {
      EXPECT_TRUE(row.at("DF").is_null()) << effect << " DF";
      EXPECT_TRUE(row.at("ChiSq").is_null()) << effect << " ChiSq";
      EXPECT_TRUE(row.at("ProbChiSq").is_null()) << effect << " ProbChiSq";
      continue;
    }
    EXPECT_EQ(number(row.at("DF")), want.at("df").get<double>()) << effect << " DF";
    checker->relative(effect + " score chi-square",
                      number(row.at("ChiSq")),
                      want.at("chisq").get<double>(),
                      kScoreTestTolerance);
    checker->relative(effect + " score p-value",
                      number(row.at("ProbChiSq")),
                      want.at("p").get<double>(),
                      kScoreTestTolerance);
  }
}

// The fields of one CSV line (RFC 4180 quoting, no line breaks inside fields).
// The --obstats file against the expected sample: the sample's rows by their row number, each
// statistic within 1e-6 relative (1e-9 absolute near zero); an expected missing value must be
// an empty cell. The file has one line per data row after its header.
void checkObservationStats(Checker* checker, const json& c) {
  std::istringstream file(readFile(obstatsPath(c)));
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "no --obstats file";
  const std::vector<std::string> header = testing::csvFields(line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(file, line)) rows.push_back(testing::csvFields(line));
  std::istringstream data(readFile(fs::path(kFixtures) / c.at("data").get<std::string>()));
  int64_t dataRows = -1;
  while (std::getline(data, line)) dataRows += line.empty() ? 0 : 1;
  EXPECT_EQ(static_cast<int64_t>(rows.size()), dataRows) << "--obstats rows";
  const char* const names[] = {"predicted",
                               "lower",
                               "upper",
                               "linear_predictor",
                               "linear_predictor_se",
                               "residual",
                               "pearson_residual"};
  for (const json& want : c.at("expected").at("obstats_sample")) {
    const auto row = want.at("row").get<size_t>();
    ASSERT_LT(row, rows.size()) << "--obstats has no row " << row;
    ASSERT_EQ(rows[row].size(), header.size()) << "--obstats row " << row;
    for (const char* name : names) {
      const auto column = std::find(header.begin(), header.end(), name);
      ASSERT_NE(column, header.end()) << "--obstats has no column " << name;
      const std::string& cell = rows[row][static_cast<size_t>(column - header.begin())];
      const std::string what = "row " + std::to_string(row) + " " + name;
      if (want.at(name).is_null()) {
        EXPECT_EQ(cell, "") << what;
        continue;
      }
      char* end = nullptr;
      const double value = std::strtod(cell.c_str(), &end);
      const double expected = want.at(name).get<double>();
      checker->near(
          what,
          !cell.empty() && *end == '\0' ? value : std::numeric_limits<double>::quiet_NaN(),
          expected,
          std::max(kObservationTolerance * std::fabs(expected), kObservationFloor));
    }
  }
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, MatchesTheReferenceResults) {
  const json& c = GetParam().data;
  const CaseRun run = runCase(c);
  SCOPED_TRACE("clustfit" + run.command);
  ASSERT_TRUE(run.output.is_object()) << "no JSON output; stderr:\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.output.at("messages").dump() << run.err;
  Checker checker;
  const json& expected = c.at("expected");
  if (given(c, "subject")) {
    checkGeeCase(&checker, run.output, expected);
  } else {
    checkGlmCase(&checker, run.output, expected);
  }
  if (given(expected, "score_tests")) {
    checkScoreTests(&checker, run.output, expected.at("score_tests"));
  }
  if (given(expected, "obstats_sample")) checkObservationStats(&checker, c);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Golden,
                         ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& caseInfo) {
                           return caseInfo.param.data.at("id").get<std::string>();
                         });

// The small-sample corrected sandwiches: every case of smallsample/cases.json (the reference
// cases' data and models) with --sandwich md and kc; the empirical standard errors within 1e-5
// relative of se_md and se_kc, the estimates as the reference cases', and the table's title
// and the model information naming the correction. The cases name their data relative to the
// shared fixtures' layout; here the data files sit in the fixtures folder itself.
struct Correction {
  const char* option;
  const char* seKey;
  const char* label;
};

const Correction kCorrections[] = {{"md", "se_md", "Mancl-DeRouen"},
                                   {"kc", "se_kc", "Kauermann-Carroll"}};

std::vector<GoldenCase> loadSmallSampleCases() {
  const json cases = json::parse(readFile(fs::path(kFixtures) / "smallsample" / "cases.json"));
  std::vector<GoldenCase> out;
  for (json c : cases) {
    c["data"] = fs::path(c.at("data").get<std::string>()).filename().string();
    out.push_back({c});
  }
  return out;
}

class SmallSampleGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SmallSampleGolden, BothCorrectionsMatchTheReferenceErrors) {
  const json& c = GetParam().data;
  for (const Correction& correction : kCorrections) {
    const CaseRun run =
        runCase(c, {"--sandwich", correction.option}, std::string("sandwich_") + correction.option);
    SCOPED_TRACE("clustfit" + run.command);
    ASSERT_TRUE(run.output.is_object()) << "no JSON output; stderr:\n" << run.err;
    EXPECT_EQ(run.status, 0) << run.output.at("messages").dump() << run.err;
    Checker checker;
    const json& parameters = c.at("expected").at("parameters");
    checkEstimates(&checker, run.output, "GEEEmpPEst", parameters, correction.seKey, "se_robust");
    const json* table = findTable(run.output, "GEEEmpPEst");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->at("title"),
              std::string("Parameter Estimates (Empirical Standard Errors, ") + correction.label +
                  " Corrected)");
    const json* info = findTable(run.output, "GEEModelInfo");
    ASSERT_NE(info, nullptr);
    const json* row = describedValue(*info, "Empirical Covariance");
    ASSERT_NE(row, nullptr) << "GEEModelInfo has no row \"Empirical Covariance\"";
    EXPECT_EQ(*row, std::string(correction.label) + " corrected sandwich");
    checkCount(*info, "Number of Clusters", c.at("expected").at("n_clusters"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         SmallSampleGolden,
                         ::testing::ValuesIn(loadSmallSampleCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& caseInfo) {
                           return caseInfo.param.data.at("id").get<std::string>();
                         });

}  // namespace
}  // namespace clustfit
