// Reference results of alternating logistic regressions: every case of
// tests/data/fixtures/alr/cases.json is fitted by the clustfit program with --logor and its JSON
// tables are compared with the expected numbers (two independent implementations) under the
// stated tolerances: estimates within 1e-6 x max(|expected|, SE), standard errors within 1e-5
// relative, log odds ratios within 1e-6 absolute, counts exactly. Cases are data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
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

// Checks the fitting program from the outside, with one parameterized test per entry of
// cases.json. Each entry is turned into a command line, the program is run, and the tables in its
// JSON output are looked up by name and compared with the entry's expected values. Rows are
// matched by position, with interactions rewritten from '*' to ':' both in the model and in the
// expected labels. Adding a case therefore needs only new data, as long as its keys are those read
// here.
const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kFixtures = CLUSTFIT_ALR_FIXTURES_DIR;

// Scaling by the larger of estimate and standard error keeps the check meaningful for estimates
// near zero, where a purely relative bound would shrink to nothing.
constexpr double kEstimateTolerance = 1e-6;  // x max(|expected|, its standard error)
constexpr double kRelativeTolerance = 1e-5;  // standard errors
constexpr double kAlphaTolerance = 1e-6;     // absolute, log odds ratios

// A type of its own lets GoogleTest find the PrintTo below, so a failing case shows its id and not
// the whole JSON object.
struct AlrCase {
  json data;
};

void PrintTo(const AlrCase& c, std::ostream* out) { *out << c.data.at("id").get<std::string>(); }

// Runs while GoogleTest builds the parameter list, before any test body, so malformed JSON throws
// at that point and does not fail a single case.
std::vector<AlrCase> loadCases() {
  const json cases = json::parse(testing::readFile(fs::path(kFixtures) / "cases.json"));
  std::vector<AlrCase> out;
  for (const json& c : cases) out.push_back({c});
  return out;
}

// An absent key and an explicit null count as the same thing, so a case may spell out an unused
// option as null.
bool given(const json& c, const char* key) { return c.contains(key) && !c.at(key).is_null(); }

// The shared data files of the cases ("../data/x.csv") sit in the fixtures folder itself.
std::string dataPath(const std::string& path) {
  const std::string shared = "../data/";
  // rfind with position 0 tests for a prefix. "../data/x.csv" becomes "../x.csv"; a path without
  // the prefix passes through unchanged.
  return path.rfind(shared, 0) == 0 ? "../" + path.substr(shared.size()) : path;
}

// Types 2 and 3 need pair_group and type 7 needs cluster_group, because at() throws on a missing
// key. An unlisted type yields "unknown", which is still passed to the program.
std::string logorKind(const json& c) {
  switch (c.at("logor_type").get<int>()) {
    case 1:
      return "exch";
    case 2:
      return "group:" + c.at("pair_group").get<std::string>();
    case 3:
      return "grouppair:" + c.at("pair_group").get<std::string>();
    case 6:
      return "positions";
    case 7:
      return "cluster:" + c.at("cluster_group").get<std::string>();
    default:
      return "unknown";
  }
}

// Builds the model formula first and then the options. Response y with effects x and a*b and no
// intercept gives "y ~ x + a:b - 1".
std::vector<std::string> commandLine(const json& c) {
  std::string model = c.at("response").get<std::string>() + " ~ ";
  bool first = true;
  for (const json& effect : c.at("effects")) {
    std::string term = effect.get<std::string>();
    std::replace(term.begin(), term.end(), '*', ':');
    model += (first ? "" : " + ") + term;
    first = false;
  }
  if (!c.at("intercept").get<bool>()) model += " - 1";
  std::vector<std::string> args = {"fit", dataPath(c.at("data")), "--model", model};
  const auto add = [&](const char* option, const std::string& value) {
    args.push_back(option);
    args.push_back(value);
  };
  // An empty list leaves the option out altogether, so the program never gets --class with an
  // empty value.
  if (!c.at("class").empty()) {
    std::string list;
    for (const json& name : c.at("class"))
      list += (list.empty() ? "" : ",") + name.get<std::string>();
    add("--class", list);
  }
  add("--dist", c.at("dist"));
  add("--link", c.at("link"));
  add("--subject", c.at("subject"));
  if (given(c, "within")) add("--within", c.at("within"));
  add("--logor", logorKind(c));
  add("--event", c.at("event_level"));
  add("--format", "json");
  // The convergence limit lies far below the 1e-6 comparison tolerances, so that what is left of
  // the iteration does not show up as a difference; the iteration limit leaves room to get there.
  add("--converge", "1e-10");
  add("--max-iter", "200");
  return args;
}

void expectNear(const std::string& what, double got, double expected, double tolerance) {
  // The bound is inclusive, so a tolerance of zero asks for exact equality. A NaN on either side
  // makes the comparison false and fails the check.
  EXPECT_TRUE(std::fabs(got - expected) <= tolerance)
      << what << ": got " << got << ", expected " << expected << " (tolerance " << tolerance << ")";
}

// The ASSERT macros return from this helper only, so the test goes on with its next table after a
// failure here. Equal row counts are required before rows are paired by index.
void checkEstimates(const json& output,
                    const std::string& name,
                    const json& parameters,
                    const std::string& seKey) {
  const json* table = findTable(output, name);
  ASSERT_NE(table, nullptr) << "no " << name;
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), parameters.size()) << name;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& want = parameters.at(i);
    std::string effect = want.at("effect");
    std::replace(effect.begin(), effect.end(), '*', ':');
    EXPECT_EQ(rows.at(i).at("Parm"), effect) << name << " row " << i + 1;
    // An aliased parameter must be reported with estimate and standard error exactly zero: both
    // expected values are 0, which makes both tolerances 0 as well.
    const bool aliased = want.value("aliased", false);
    const double estimate = aliased ? 0.0 : want.at("estimate").get<double>();
    const double se = aliased ? 0.0 : want.at(seKey).get<double>();
    // The empirical standard error sets the scale for both tables, also when seKey selects the
    // model-based one.
    const double scale = aliased ? 0.0 : want.at("se_empirical").get<double>();
    const std::string label = name + " " + effect + " row " + std::to_string(i + 1);
    // An expected estimate of 0.001 with a standard error of 0.2 allows a difference of 1e-6 * 0.2
    // = 2e-7.
    expectNear(label + " estimate",
               number(rows.at(i).at("Estimate")),
               estimate,
               kEstimateTolerance * std::max(std::fabs(estimate), scale));
    expectNear(label + " standard error",
               number(rows.at(i).at("StdErr")),
               se,
               kRelativeTolerance * std::fabs(se));
  }
}

// The value of a "Description"/"Value" row of GEEModelInfo as text.
std::string describedValue(const json& table, const std::string& description) {
  for (const json& row : table.at("rows")) {
    // dump() gives JSON text, so a string value keeps its quotes and the number 25 differs from
    // 25.0. Comparisons with the result thus check the JSON type too. The first matching row wins.
    if (row.at("Description") == description) return row.at("Value").dump();
  }
  // No JSON value is dumped as this text, so a missing row fails an equality check instead of
  // passing by chance.
  return "(none)";
}

class AlrGolden : public ::testing::TestWithParam<AlrCase> {};

TEST_P(AlrGolden, MatchesTheReferenceResults) {
  const json& c = GetParam().data;
  const std::vector<std::string> args = commandLine(c);
  std::string command = "clustfit";
  // The quoted command serves only as the trace shown with failures; the program receives the
  // unquoted args.
  for (const std::string& arg : args) command += ' ' + testing::shellQuoted(arg);
  SCOPED_TRACE(command);
  const testing::ProgramResult result = testing::runProgram(
      {kProgram, kFixtures, "alr_golden_" + c.at("id").get<std::string>(), ""}, args);
  // With exceptions off, unparsable output gives a discarded value that is not an object, so the
  // next check fails with the program's stderr in its message.
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(output.is_object()) << "no JSON output; stderr:\n" << result.err;
  // Not fatal, so the tables are still compared and a failure shows the program's messages along
  // with any wrong numbers.
  EXPECT_EQ(result.status, 0) << output.at("messages").dump() << result.err;
  const json& expected = c.at("expected");

  const json* nobs = findTable(output, "NObs");
  ASSERT_NE(nobs, nullptr);
  EXPECT_EQ(number(nobs->at("rows").at(0).at("NObsRead")), expected.at("n_obs_read").get<double>());
  EXPECT_EQ(number(nobs->at("rows").at(0).at("NObsUsed")), expected.at("n_obs_used").get<double>());
  const json* info = findTable(output, "GEEModelInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(describedValue(*info, "Number of Clusters"), expected.at("n_clusters").dump());
  EXPECT_EQ(describedValue(*info, "Correlation Matrix Dimension"), expected.at("corr_dim").dump());
  // Matches the JSON number 1.0 only: an integer would be dumped as 1, and a string would carry
  // quotes.
  EXPECT_EQ(describedValue(*info, "Scale"), "1.0") << "the model dispersion is 1";
  EXPECT_NE(describedValue(*info, "Correlation Structure").find("Log odds ratio"),
            std::string::npos);
  // The log odds ratio table takes the place of a working correlation, so the latter must be
  // absent.
  EXPECT_EQ(findTable(output, "WorkingCorrelation"), nullptr);

  checkEstimates(output, "GEEEmpPEst", expected.at("parameters"), "se_empirical");
  checkEstimates(output, "GEEModPEst", expected.at("parameters"), "se_model");

  const json* ratios = findTable(output, "LogOddsRatios");
  ASSERT_NE(ratios, nullptr) << "no LogOddsRatios";
  const json& alpha = expected.at("alpha");
  // Both the program's rows and the expected entries must number q, so an extra or missing ratio
  // is caught before the values are compared.
  ASSERT_EQ(ratios->at("rows").size(), expected.at("q").get<size_t>());
  ASSERT_EQ(alpha.size(), expected.at("q").get<size_t>());
  for (const json& want : alpha) {
    // The index counts from zero while the labels count from one: index 0 is the row named Alpha1.
    // Expected entries may therefore come in any order.
    const auto index = want.at("index").get<size_t>();
    const json& row = ratios->at("rows").at(index);
    const std::string label = "Alpha" + std::to_string(index + 1);
    EXPECT_EQ(row.at("Parm"), label);
    expectNear(
        label, number(row.at("Estimate")), want.at("estimate").get<double>(), kAlphaTolerance);
    const double se = want.at("se_empirical").get<double>();
    expectNear(label + " standard error", number(row.at("StdErr")), se, kRelativeTolerance * se);
    // Z is recomputed from the program's own estimate and standard error, not from the reference.
    // This tests that the row agrees with itself, hence a tolerance that leaves room for little
    // more than rounding.
    const double z = number(row.at("Estimate")) / number(row.at("StdErr"));
    expectNear(label + " Z", number(row.at("Z")), z, 1e-12 * std::fabs(z));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         AlrGolden,
                         ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<AlrCase>& caseInfo) {
                           // The id becomes part of the test name, so ids must be unique and made
                           // of letters, digits and underscores, as GoogleTest requires.
                           return caseInfo.param.data.at("id").get<std::string>();
                         });

}  // namespace
}  // namespace clustfit
