// Reference results of multinomial responses: every case of the multinomial fixtures is fitted
// by the clustfit program (JSON output, --converge 1e-10 --max-iter 200) and compared with the
// case's expected numbers under the fixtures' tolerances: the parameter rows (cutpoints
// Intercept1.. of cumulative models, per-level blocks of generalized logits with their
// Response cell), both standard errors, the counts, the response levels, and the initial
// model's estimates, which under independence are the reported estimates, and the global log
// odds ratio. Beside the cases: the same fits on 1, 2 and 4 threads, the requests a multinomial
// fit refuses, score tests against Rao's statistic, edge cases of the cutpoints and of single-row
// clusters, and the per-level --obstats file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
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

const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kFixtures = CLUSTFIT_MULTINOMIAL_FIXTURES_DIR;

constexpr double kEstimateTolerance = 1e-6;  // x max(|expected|, its empirical standard error)
constexpr double kErrorTolerance = 1e-5;     // relative, standard errors
constexpr double kInitialTolerance = 1e-6;   // relative, initial-model estimates

struct MultinomialCase {
  json data;
};

void PrintTo(const MultinomialCase& c, std::ostream* out) {
  *out << c.data.at("id").get<std::string>();
}

std::vector<MultinomialCase> loadCases() {
  const json cases = json::parse(testing::readFile(fs::path(kFixtures) / "cases.json"));
  std::vector<MultinomialCase> out;
  for (const json& c : cases) out.push_back({c});
  return out;
}

bool given(const json& c, const char* key) { return c.contains(key) && !c.at(key).is_null(); }

std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::vector<std::string> commandLine(const json& c) {
  std::string model = text(c.at("response")) + " ~ ";
  bool first = true;
  for (const json& effect : c.at("effects")) {
    std::string term = effect.get<std::string>();
    std::replace(term.begin(), term.end(), '*', ':');
    model += (first ? "" : " + ") + term;
    first = false;
  }
  if (!c.at("intercept").get<bool>()) model += " - 1";
  std::vector<std::string> args = {"fit", c.at("data"), "--model", model};
  std::string classes;
  for (const json& name : c.at("class")) classes += (classes.empty() ? "" : ",") + text(name);
  if (!classes.empty()) args.insert(args.end(), {"--class", classes});
  args.insert(args.end(), {"--dist", c.at("dist"), "--link", c.at("link")});
  if (given(c, "subject")) args.insert(args.end(), {"--subject", text(c.at("subject"))});
  if (given(c, "within")) args.insert(args.end(), {"--within", text(c.at("within"))});
  if (c.at("corr") == "logor") {
    args.insert(args.end(), {"--logor", "exch"});
  } else {
    args.insert(args.end(), {"--corr", "ind"});
  }
  args.insert(args.end(), {"--format", "json", "--converge", "1e-10", "--max-iter", "200"});
  return args;
}

void expectNear(const std::string& what, double got, double expected, double tolerance) {
  EXPECT_LE(std::fabs(got - expected), tolerance)
      << what << ": got " << got << ", expected " << expected;
}

// One estimates table against the expected rows in order.
void checkEstimates(const json& output,
                    const std::string& name,
                    const json& parameters,
                    const std::string& seKey) {
  const json* table = findTable(output, name);
  ASSERT_NE(table, nullptr) << "no " << name << " table";
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), parameters.size()) << name << " rows";
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows.at(i);
    const json& want = parameters.at(i);
    const std::string label = name + " row " + std::to_string(i + 1);
    EXPECT_EQ(text(row.at("Parm")), want.at("effect").get<std::string>()) << label;
    std::vector<std::string> levels;
    for (size_t k = 1; row.contains("Level" + std::to_string(k)); ++k) {
      const json& cell = row.at("Level" + std::to_string(k));
      if (cell.is_string() && !cell.get<std::string>().empty()) levels.push_back(cell);
    }
    EXPECT_EQ(levels, want.at("levels").get<std::vector<std::string>>()) << label;
    if (given(want, "response_level")) {
      ASSERT_TRUE(row.contains("Response")) << label << " has no Response cell";
      EXPECT_EQ(text(row.at("Response")), text(want.at("response_level"))) << label;
    } else {
      EXPECT_FALSE(row.contains("Response")) << label;
    }
    const bool aliased = want.value("aliased", false);
    const double estimate = aliased ? 0.0 : want.at("estimate").get<double>();
    const double scale = aliased ? 0.0 : want.at("se_empirical").get<double>();
    const double se = aliased ? 0.0 : want.at(seKey).get<double>();
    expectNear(label + " estimate",
               number(row.at("Estimate")),
               estimate,
               kEstimateTolerance * std::max(std::fabs(estimate), scale));
    expectNear(
        label + " standard error", number(row.at("StdErr")), se, kErrorTolerance * std::fabs(se));
  }
}

// The initial model's estimates in the order of the reported (not aliased) parameters.
void checkInitialModel(const json& output, const json& expected) {
  const json* table = findTable(output, "GEEModPEst");
  ASSERT_NE(table, nullptr);
  std::vector<double> reported;
  const json& parameters = expected.at("parameters");
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (!parameters.at(i).value("aliased", false)) {
      reported.push_back(number(table->at("rows").at(i).at("Estimate")));
    }
  }
  const std::vector<double> initial = expected.at("initial_model").at("estimates");
  ASSERT_EQ(reported.size(), initial.size());
  for (size_t j = 0; j < initial.size(); ++j) {
    expectNear("initial estimate " + std::to_string(j),
               reported[j],
               initial[j],
               kInitialTolerance * std::fabs(initial[j]));
  }
}

void checkCounts(const json& output, const json& expected) {
  const json* nobs = findTable(output, "NObs");
  ASSERT_NE(nobs, nullptr);
  const json& row = nobs->at("rows").at(0);
  EXPECT_EQ(number(row.at("NObsRead")), expected.at("n_obs_read").get<double>());
  EXPECT_EQ(number(row.at("NObsUsed")), expected.at("n_obs_used").get<double>());
  const json* info = findTable(output, "GEEModelInfo");
  ASSERT_NE(info, nullptr);
  bool found = false;
  for (const json& r : info->at("rows")) {
    if (r.at("Description") != "Number of Clusters") continue;
    EXPECT_EQ(text(r.at("Value")), std::to_string(expected.at("n_clusters").get<int64_t>()));
    found = true;
  }
  EXPECT_TRUE(found) << "GEEModelInfo has no Number of Clusters";
  const json* profile = findTable(output, "ResponseProfile");
  ASSERT_NE(profile, nullptr);
  std::vector<std::string> levels;
  for (const json& r : profile->at("rows")) {
    for (const auto& [key, value] : r.items()) {
      if (key == "OrderedValue" || key == "Count" || key == "WeightCount") continue;
      // A numeric response shows its levels as numbers.
      if (value.is_number()) {
        std::ostringstream shortest;
        shortest << value.get<double>();
        levels.push_back(shortest.str());
      } else {
        levels.push_back(text(value));
      }
    }
  }
  EXPECT_EQ(levels, expected.at("response_levels").get<std::vector<std::string>>());
}

// The "LogOddsRatios" rows against the expected global log odds ratio and its joint-sandwich
// standard error.
void checkAlpha(const json& output, const json& alpha) {
  const json* table = findTable(output, "LogOddsRatios");
  ASSERT_NE(table, nullptr) << "no LogOddsRatios table";
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), alpha.size());
  for (const json& want : alpha) {
    const json& row = rows.at(want.at("index").get<size_t>());
    EXPECT_EQ(text(row.at("Parm")), "Alpha" + std::to_string(want.at("index").get<int>() + 1));
    expectNear("alpha", number(row.at("Estimate")), want.at("estimate").get<double>(), 1e-6);
    const double se = want.at("se_empirical").get<double>();
    expectNear("alpha standard error", number(row.at("StdErr")), se, kErrorTolerance * se);
  }
}

class MultinomialGolden : public ::testing::TestWithParam<MultinomialCase> {};

TEST_P(MultinomialGolden, MatchesTheReferenceResults) {
  const json& c = GetParam().data;
  const std::vector<std::string> args = commandLine(c);
  const testing::ProgramResult result = testing::runProgram(
      {kProgram, kFixtures, "multinomial_" + c.at("id").get<std::string>(), ""}, args);
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(output.is_object()) << "no JSON output; stderr:\n" << result.err;
  EXPECT_EQ(result.status, 0) << output.at("messages").dump();
  const json& expected = c.at("expected");
  const json& parameters = expected.at("parameters");
  checkEstimates(output, "GEEEmpPEst", parameters, "se_empirical");
  checkEstimates(output, "GEEModPEst", parameters, "se_model");
  checkCounts(output, expected);
  if (given(expected, "alpha")) checkAlpha(output, expected.at("alpha"));
  // With the log odds ratio the reported estimates are the GEE ones, not the initial model's.
  if (given(expected, "initial_model") && c.at("corr") != "logor") {
    checkInitialModel(output, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         MultinomialGolden,
                         ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<MultinomialCase>& caseInfo) {
                           return caseInfo.param.data.at("id").get<std::string>();
                         });

// Every number of the JSON output of `args` run on `threads` threads, in output order.
// The ordinal data's cumulative model "y ~ g + x" (class g), followed by the options a test adds.
std::vector<std::string> ordinalFit(const std::string& data, std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "fit", data, "--model", "y ~ g + x", "--class", "g", "--dist", "multinomial"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<double> outputNumbers(std::vector<std::string> args, const std::string& threads) {
  args.insert(args.end(), {"--threads", threads});
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_threads_" + threads, ""}, args);
  EXPECT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  std::vector<double> numbers;
  if (!output.is_object()) return numbers;
  for (const json& table : output.at("tables")) {
    for (const json& row : table.at("rows")) {
      for (const auto& [key, value] : row.items()) {
        if (value.is_number()) numbers.push_back(value.get<double>());
      }
    }
  }
  return numbers;
}

TEST(MultinomialProgram, ThreadCountsAgree) {
  struct Fit {
    const char* link;
    std::vector<std::string> association;
  };
  const std::vector<Fit> fits = {{"logit", {}},
                                 {"cloglog", {}},
                                 {"glogit", {}},
                                 {"logit", {"--logor", "exch"}},
                                 {"probit", {"--logor", "exch"}}};
  for (const Fit& fit : fits) {
    const char* link = fit.link;
    SCOPED_TRACE(std::string(link) + (fit.association.empty() ? "" : " --logor exch"));
    std::vector<std::string> args =
        ordinalFit("data/sim_ord4.csv", {"--link", link, "--subject", "id", "--format", "json"});
    args.insert(args.end(), fit.association.begin(), fit.association.end());
    const std::vector<double> one = outputNumbers(args, "1");
    ASSERT_FALSE(one.empty());
    for (const char* threads : {"2", "4"}) {
      const std::vector<double> other = outputNumbers(args, threads);
      ASSERT_EQ(other.size(), one.size()) << threads << " threads";
      for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_LE(std::fabs(other[i] - one[i]), 1e-10 * std::max(1.0, std::fabs(one[i])))
            << threads << " threads, number " << i;
      }
    }
  }
}

// Requests that stop before the fit with exit status 2 and a message naming what is allowed.
TEST(MultinomialProgram, RefusedRequestsSayWhatIsAllowed) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exchangeable", {"--corr", "exch"}, "y ~ trt + day", "--corr ind"},
      {"ar1", {"--corr", "ar1"}, "y ~ trt + day", "--corr ind"},
      {"two levels", {}, "poor ~ trt + day", "use --dist binary"},
      {"cumulative without intercept", {}, "y ~ trt + day - 1", "needs the intercept"},
      {"odds ratio with generalized logits",
       {"--link", "glogit", "--logor", "exch"},
       "y ~ trt + day",
       "needs a cumulative link"},
      {"odds ratio by position pair", {"--logor", "positions"}, "y ~ trt + day", "--logor exch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"fit",
                                     "data/koch.csv",
                                     "--model",
                                     c.model,
                                     "--class",
                                     "trt",
                                     "--dist",
                                     "multinomial",
                                     "--subject",
                                     "id"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const testing::ProgramResult result =
        testing::runProgram({kProgram, kFixtures, "multinomial_refused", ""}, args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

// Without a subject the generalized score statistic of a cumulative model is Rao's score
// statistic U' I^-1 U at the constrained maximum-likelihood estimates. The reference values
// were formed outside the program: the score by central differences of the log likelihood and
// I as the multinomial Fisher information sum (dP/d beta)(dP/d beta)'/P over the levels.
TEST(MultinomialProgram, CumulativeScoreTestsAreRaoStatisticsWithoutSubject) {
  const std::vector<std::string> args =
      ordinalFit("data/sim_ord4.csv", {"--score-tests", "--converge", "1e-10", "--format", "json"});
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_score", ""}, args);
  ASSERT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out);
  const json* table = findTable(output, "ScoreTests");
  ASSERT_NE(table, nullptr);
  const std::vector<std::pair<std::string, double>> expected = {{"g", 5.331249268401812},
                                                                {"x", 15.884738878117805}};
  ASSERT_EQ(table->at("rows").size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& row = table->at("rows").at(i);
    EXPECT_EQ(text(row.at("Effect")), expected[i].first);
    EXPECT_EQ(number(row.at("DF")), 1.0);
    expectNear(expected[i].first, number(row.at("ChiSq")), expected[i].second, 1e-6 * 16);
  }
}

// An ungrouped multinomial row is several indicators with no single variance function, so the
// deviance and Pearson sums are not defined and the fit statistics leave them out; the
// information criteria follow from the log likelihood with k = 4 parameters and n = 288 rows.
TEST(MultinomialProgram, FitStatisticsWithoutResidualSums) {
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_statistics", ""},
                          {"fit",
                           "data/koch.csv",
                           "--model",
                           "y ~ trt + day",
                           "--class",
                           "trt",
                           "--dist",
                           "multinomial",
                           "--format",
                           "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out);
  const json* table = findTable(output, "FitStatistics");
  ASSERT_NE(table, nullptr);
  std::vector<std::string> criteria;
  std::vector<double> values;
  for (const json& row : table->at("rows")) {
    criteria.push_back(row.at("Criterion"));
    values.push_back(number(row.at("Value")));
  }
  EXPECT_EQ(criteria,
            (std::vector<std::string>{"-2 Log Likelihood", "AIC", "AICC", "BIC", "Scale"}));
  ASSERT_EQ(values.size(), 5u);
  const double k = 4.0;
  const double n = 288.0;
  EXPECT_NEAR(values[1], values[0] + 2 * k, 1e-9);
  EXPECT_NEAR(values[2], values[0] + 2 * k * n / (n - k - 1), 1e-9);
  EXPECT_NEAR(values[3], values[0] + k * std::log(n), 1e-9);
  EXPECT_EQ(values[4], 1.0);
}

// --- Edge cases ---

// A fixture data file with one more row (written to the scratch folder).
fs::path withRow(const std::string& file, const std::string& row) {
  return testing::writeScratch("multinomial_scratch",
                               fs::path(file).filename().string(),
                               testing::readFile(fs::path(kFixtures) / file) + row + "\n");
}

// The numbers of the named tables of a run, in output order; exit status 0 expected.
std::vector<double> tableNumbers(const std::vector<std::string>& args,
                                 const std::vector<std::string>& tables) {
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_edges", ""}, args);
  EXPECT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  std::vector<double> numbers;
  if (!output.is_object()) return numbers;
  for (const std::string& name : tables) {
    const json* table = findTable(output, name);
    EXPECT_NE(table, nullptr) << name;
    if (table == nullptr) continue;
    for (const json& row : table->at("rows")) {
      for (const auto& [key, value] : row.items()) {
        if (value.is_number()) numbers.push_back(value.get<double>());
      }
    }
  }
  return numbers;
}

void expectSameNumbers(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << "number " << i;
  }
}

// A row whose cutpoint probabilities all lie below meanEpsilon (x = 60 puts the first near
// 1e-21) adds nothing to the estimating equations, whether it forms a cluster of its own or
// joins one.
TEST(MultinomialProgram, RowBelowTheFirstCutpointChangesNothing) {
  const std::vector<std::string> tables = {"GEEEmpPEst", "GEEModPEst", "LogOddsRatios"};
  const auto fitOf = [&](const std::string& data) {
    return tableNumbers(ordinalFit(data,
                                   {"--subject",
                                    "id",
                                    "--logor",
                                    "exch",
                                    "--converge",
                                    "1e-10",
                                    "--max-iter",
                                    "200",
                                    "--format",
                                    "json"}),
                        tables);
  };
  const std::vector<double> reference = fitOf("data/sim_ord4.csv");
  for (const char* row : {"999,a,60,4", "7,a,60,4"}) {
    SCOPED_TRACE(row);
    expectSameNumbers(fitOf(withRow("data/sim_ord4.csv", row).string()), reference);
  }
}

// Three levels and clusters of one row: each row's two indicators have the covariance
// [[F0(1 - F0), F0(1 - F1)], [., F1(1 - F1)]], so the model-based fit is the one without a
// subject effect; a global log odds ratio has no pair to be estimated from and says so.
TEST(MultinomialProgram, ThreeLevelsWithSingleRowClusters) {
  std::string rows = testing::readFile(fs::path(kFixtures) / "data/koch.csv");
  std::istringstream in(rows);
  std::string line;
  std::string data;
  for (int64_t n = 0; std::getline(in, line); ++n) {
    data += (n == 0 ? std::string("row") : std::to_string(n)) + "," + line + "\n";
  }
  const fs::path path = testing::writeScratch("multinomial_edges", "koch_rows.csv", data);
  std::vector<std::string> args = {"fit",
                                   path.string(),
                                   "--model",
                                   "y ~ trt + day",
                                   "--class",
                                   "trt",
                                   "--dist",
                                   "multinomial",
                                   "--converge",
                                   "1e-10",
                                   "--format",
                                   "json"};
  const std::vector<double> plain = tableNumbers(args, {"GEEModPEst"});
  std::vector<std::string> clustered = args;
  clustered.insert(clustered.end(), {"--subject", "row"});
  expectSameNumbers(tableNumbers(clustered, {"GEEModPEst"}), plain);
  clustered.insert(clustered.end(), {"--logor", "exch"});
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_edges", ""}, clustered);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("log odds ratio"), std::string::npos) << result.out;
}

TEST(MultinomialProgram, ResponseWithOneLevelIsRefused) {
  const fs::path path =
      testing::writeScratch("multinomial_edges", "one_level.csv", "y,x\n1,0.5\n1,1.5\n1,2\n");
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_edges", ""},
                          {"fit", path.string(), "--model", "y ~ x", "--dist", "multinomial"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("has 1 level"), std::string::npos) << result.err;
}

// --- Per-level observation statistics ---

constexpr double kZ = 1.959963984540054;  // Phi^-1(0.975)

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

struct ObstatsRun {
  json output;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

ObstatsRun runWithObstats(std::vector<std::string> args) {
  const fs::path stats = testing::scratchDir("multinomial_obstats") / "levels.csv";
  args.insert(args.end(), {"--obstats", stats.string(), "--format", "json"});
  args.insert(args.end(), {"--converge", "1e-10", "--max-iter", "200"});
  const testing::ProgramResult result =
      testing::runProgram({kProgram, kFixtures, "multinomial_obstats", ""}, args);
  EXPECT_EQ(result.status, 0) << result.err;
  ObstatsRun out;
  out.output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  std::istringstream file(testing::readFile(stats));
  std::string line;
  if (std::getline(file, line)) out.header = testing::csvFields(line);
  while (std::getline(file, line)) out.rows.push_back(testing::csvFields(line));
  return out;
}

// Estimate and standard error of row `index` of GEEEmpPEst.
std::pair<double, double> estimateRow(const json& output, size_t index) {
  const json* table = findTable(output, "GEEEmpPEst");
  if (table == nullptr) return {NAN, NAN};
  const json& row = table->at("rows").at(index);
  return {number(row.at("Estimate")), number(row.at("StdErr"))};
}

const std::vector<std::string> kStatColumns = {"predicted",
                                               "lower",
                                               "upper",
                                               "linear_predictor",
                                               "linear_predictor_se",
                                               "residual",
                                               "pearson_residual",
                                               "level",
                                               "level_text"};

// Cumulative logit with the global log odds ratio: one line per input row and cutpoint, in
// level order, with P(y <= j) = logistic(eta_j) and its limits logistic(eta_j -/+ z se); at
// x = 0 and the last g level eta_j is the cutpoint itself and se its standard error.
TEST(MultinomialProgram, CumulativeObservationStatisticsPerCutpoint) {
  const fs::path data = withRow("data/sim_ord4.csv", "999,b,0,2");
  const ObstatsRun run =
      runWithObstats(ordinalFit(data.string(), {"--subject", "id", "--logor", "exch"}));
  std::vector<std::string> header = {"id", "g", "x", "y"};
  header.insert(header.end(), kStatColumns.begin(), kStatColumns.end());
  ASSERT_EQ(run.header, header);
  ASSERT_EQ(run.rows.size(), 288u * 3);
  for (size_t r = 0; r < run.rows.size(); ++r) {
    SCOPED_TRACE("line " + std::to_string(r + 2));
    const std::vector<std::string>& row = run.rows[r];
    ASSERT_EQ(row.size(), header.size());
    const size_t level = r % 3;
    EXPECT_EQ(row[11], std::to_string(level + 1));
    EXPECT_EQ(row[12], std::to_string(level + 1));  // the level texts of y are 1 .. 4
    EXPECT_EQ(row[9], "");
    EXPECT_EQ(row[10], "");
    const double p = std::stod(row[4]);
    const double eta = std::stod(row[7]);
    const double se = std::stod(row[8]);
    EXPECT_NEAR(p, logistic(eta), 1e-14);
    EXPECT_NEAR(std::stod(row[5]), logistic(eta - kZ * se), 1e-14);
    EXPECT_NEAR(std::stod(row[6]), logistic(eta + kZ * se), 1e-14);
    if (level > 0) {
      EXPECT_GT(p, std::stod(run.rows[r - 1][4]));
    }
    if (row[0] == "999") {
      const auto [theta, thetaSe] = estimateRow(run.output, level);
      EXPECT_NEAR(eta, theta, 1e-13 * std::fabs(theta));
      EXPECT_NEAR(se, thetaSe, 1e-10 * thetaSe);
    }
  }
}

// Generalized logits: one line per input row and level, the probabilities summing to 1 within
// [lower, upper] inside [0, 1]; the reference level's predictor is 0 without a standard error;
// at the baseline (last trt level, day 0) the first level's predictor is its intercept.
TEST(MultinomialProgram, GeneralizedLogitObservationStatisticsPerLevel) {
  const fs::path data = withRow("data/koch.csv", "999,1,0,1,no");
  const ObstatsRun run = runWithObstats({"fit",
                                         data.string(),
                                         "--model",
                                         "y ~ trt + day",
                                         "--class",
                                         "trt",
                                         "--dist",
                                         "multinomial",
                                         "--link",
                                         "glogit",
                                         "--subject",
                                         "id"});
  ASSERT_GT(run.header.size(), kStatColumns.size());
  const size_t first = run.header.size() - kStatColumns.size();
  ASSERT_EQ(run.rows.size() % 3, 0u);
  ASSERT_FALSE(run.rows.empty());
  for (size_t r = 0; r < run.rows.size(); r += 3) {
    SCOPED_TRACE("line " + std::to_string(r + 2));
    double total = 0.0;
    for (size_t level = 0; level < 3; ++level) {
      const std::vector<std::string>& row = run.rows[r + level];
      ASSERT_EQ(row.size(), run.header.size());
      EXPECT_EQ(row[first + 7], std::to_string(level + 1));
      const double p = std::stod(row[first]);
      const double lower = std::stod(row[first + 1]);
      const double upper = std::stod(row[first + 2]);
      EXPECT_LE(0.0, lower);
      EXPECT_LE(lower, p);
      EXPECT_LE(p, upper);
      EXPECT_LE(upper, 1.0);
      total += p;
      if (level == 2) {
        EXPECT_EQ(std::stod(row[first + 3]), 0.0);
        EXPECT_EQ(row[first + 4], "");
      } else if (row[0] == "999") {
        // The first row of each level's block is its intercept.
        const auto [intercept, se] = estimateRow(run.output, level == 0 ? 0 : 4);
        EXPECT_NEAR(std::stod(row[first + 3]), intercept, 1e-13 * std::fabs(intercept));
        EXPECT_NEAR(std::stod(row[first + 4]), se, 1e-10 * se);
      }
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
  }
}

}  // namespace
}  // namespace clustfit
