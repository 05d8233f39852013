// Fits weighted for dropout against reference results (an independent implementation, checked
// against R and statsmodels): the dropout model, the GEE estimates with their adjusted
// empirical standard errors, the working correlation, and the exported weights, under the
// fixture's tolerances. Every case also runs on two worker threads, which must agree with one
// to 1e-10. Then the refusals: bad dropout data end with the engine's message (exit 1), bad
// options with exit 2, and nothing is printed as if fitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::readFile;

const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kFixtures = CLUSTFIT_FIXTURES_DIR;

// Taking the larger of estimate and standard error keeps an estimate near zero from needing more
// digits than it has: for 0.001 with standard error 0.2 the allowed difference is 2e-7, not 1e-9.
constexpr double kEstimateTolerance = 1e-6;     // x max(|expected|, its standard error)
constexpr double kRelativeTolerance = 1e-5;     // standard errors, scale
constexpr double kCorrelationTolerance = 1e-6;  // absolute
constexpr double kWeightTolerance = 1e-6;       // relative
constexpr double kThreadAgreement = 1e-10;      // relative, one against two threads

// A type of its own around the json lets the PrintTo below decide how a case is shown in failure
// messages.
struct DropoutCase {
  json data;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// namespace of DropoutCase.
void PrintTo(const DropoutCase& c, std::ostream* out) {
  *out << c.data.at("id").get<std::string>();
}

// Runs while GoogleTest registers the tests, before any test body; a cases.json that doesn't parse
// throws there instead of failing a single test.
std::vector<DropoutCase> loadCases() {
  const json cases = json::parse(readFile(fs::path(kFixtures) / "cases.json"));
  std::vector<DropoutCase> out;
  for (const json& c : cases) out.push_back({c});
  return out;
}

testing::ProgramResult runFit(const std::string& suite, const std::vector<std::string>& args) {
  return testing::runProgram({kProgram, kFixtures, suite, ""}, args);
}

// Turns a fixture record into a command line. The two runs of a case differ only in the weights
// file and the number of threads, so a difference between their results comes from the threads.
std::vector<std::string> caseArgs(const json& c, const fs::path& weightsOut, int threads) {
  std::string model = c.at("response").get<std::string>() + " ~ ";
  // The model text already holds the response, so being empty can't mark the first effect as it
  // does for the dropout terms below. Effects x and z on y give "y ~ x + z".
  bool first = true;
  for (const json& effect : c.at("effects")) {
    model += (first ? "" : " + ") + effect.get<std::string>();
    first = false;
  }
  std::string dropout;
  for (const json& term : c.at("miss_model")) {
    dropout += (dropout.empty() ? "" : " + ") + term.get<std::string>();
  }
  // A dropout model without terms is passed as 1, the intercept alone. The convergence limit of
  // 1e-10, with up to 200 iterations, keeps the error of stopping early well below the tolerances
  // of 1e-6 and 1e-5.
  std::vector<std::string> args = {"fit",
                                   c.at("data").get<std::string>(),
                                   "--model",
                                   model,
                                   "--dist",
                                   c.at("dist").get<std::string>(),
                                   "--link",
                                   c.at("link").get<std::string>(),
                                   "--subject",
                                   c.at("subject").get<std::string>(),
                                   "--within",
                                   c.at("within").get<std::string>(),
                                   "--corr",
                                   c.at("corr").get<std::string>(),
                                   "--dropout-model",
                                   dropout.empty() ? "1" : dropout,
                                   "--dropout-prev",
                                   std::to_string(c.at("miss_prev_y").get<int>()),
                                   "--dropout-weights",
                                   c.at("miss_weighting").get<std::string>(),
                                   "--converge",
                                   "1e-10",
                                   "--max-iter",
                                   "200",
                                   "--threads",
                                   std::to_string(threads),
                                   "--format",
                                   "json",
                                   "--weights-out",
                                   weightsOut.string()};
  // A null in the fixture means that the option is left off, not that it is given empty.
  if (!c.at("event_level").is_null()) {
    args.push_back("--event");
    args.push_back(c.at("event_level").get<std::string>());
  }
  if (!c.at("weight_limit").is_null()) {
    args.push_back("--weight-limit");
    // dump() writes enough digits to read back the same double, where std::to_string would round
    // to six decimals. readWeights compares weights with this limit for exact equality.
    args.push_back(c.at("weight_limit").dump());
  }
  return args;
}

// Looks a value up by its description and gives it as text, whether the table holds a string or a
// number. An empty result means not found: std::stod then throws, and a comparison with a count
// fails, so a missing row can't pass unnoticed.
std::string describedValue(const json& output, const std::string& description) {
  const json* info = findTable(output, "GEEModelInfo");
  if (info == nullptr) return "";
  for (const json& row : info->at("rows")) {
    if (row.at("Description") == description) {
      // dump() on a string would add quotes, so strings are taken as they are.
      return row.at("Value").is_string() ? row.at("Value").get<std::string>()
                                         : row.at("Value").dump();
    }
  }
  return "";
}

// An expected value of 0 allows no difference at all. A NaN fails too, since a comparison with it
// is false.
void expectRelative(double actual, double expected, double tolerance, const std::string& what) {
  EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected))
      << what << ": " << actual << " against " << expected;
}

// Rows of an estimates table against the expected rows, by position.
void checkEstimates(const json& table,
                    const json& expected,
                    const char* nameColumn,
                    const char* seKey) {
  // The loop indexes the rows with [], which is undefined past the end of a const array, so the
  // sizes must agree first. A failure here leaves this helper only; the calling test goes on with
  // its other checks.
  ASSERT_EQ(table.at("rows").size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& row = table.at("rows")[i];
    const json& want = expected[i];
    const std::string name = want.at("effect");
    SCOPED_TRACE(name);
    // Rows are matched by position, so this catches a changed order of effects before their
    // numbers are misread.
    EXPECT_EQ(row.at(nameColumn).get<std::string>(), name);
    const double estimate = row.at("Estimate");
    const double se = want.at(seKey);
    const double wantEstimate = want.at("estimate");
    EXPECT_LE(std::fabs(estimate - wantEstimate),
              kEstimateTolerance * std::max(std::fabs(wantEstimate), se));
    expectRelative(row.at("StdErr").get<double>(), se, kRelativeTolerance, "standard error");
  }
}

// The exported weights by subject, in position order; a missed visit's empty cell reads 0.
struct ExportedWeights {
  // Keyed by the subject's text in the file, the form in which the fixture's samples name it.
  std::map<std::string, std::vector<double>> bySubject;
  double sum = 0.0;
  double largest = 0.0;
  int64_t atLimit = 0;
  int64_t empty = 0;
};

// Reads the CSV file that --weights-out wrote. A limit of 0 stands for no limit, which can't clash
// with a real one because the program refuses 0. The weights of a subject are kept in file order,
// so they match positions as long as its rows stand in visit order.
ExportedWeights readWeights(const fs::path& path, const std::string& subject, double limit) {
  std::istringstream lines(readFile(path));
  std::string line;
  std::getline(lines, line);
  const std::vector<std::string> header = testing::csvFields(line);
  // A name that isn't in the header gives the header's length, and fields.at() then throws on a
  // row of that many fields instead of reading a wrong column.
  const auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t subjectColumn = column(subject);
  const size_t weightColumn = column("ip_weight");
  ExportedWeights out;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = testing::csvFields(line);
    const std::string& cell = fields.at(weightColumn);
    // std::stod throws on empty text, so a blank cell is handled apart. Its 0 leaves the sum and
    // the largest weight unchanged, and the blank is counted on its own.
    const double weight = cell.empty() ? 0.0 : std::stod(cell);
    if (cell.empty()) ++out.empty;
    out.bySubject[fields.at(subjectColumn)].push_back(weight);
    out.sum += weight;
    out.largest = std::max(out.largest, weight);
    // Exact equality counts weights cut to the limit, not those close to it: with a limit of 2, a
    // weight of 1.9999 isn't counted.
    if (limit > 0 && weight == limit) ++out.atLimit;
  }
  return out;
}

class DropoutGoldenTest : public ::testing::TestWithParam<DropoutCase> {};

TEST_P(DropoutGoldenTest, MatchesReference) {
  const json& c = GetParam().data;
  const json& expected = c.at("expected");
  const std::string id = c.at("id");
  // The case's id is part of the directory name, so cases don't write to each other's weights
  // file.
  const fs::path weightsPath = testing::scratchDir("dropout_" + id) / "weights.csv";
  const testing::ProgramResult run = runFit("dropout_" + id, caseArgs(c, weightsPath, 1));
  // Ends the test before the parse, which would throw on output that isn't JSON and hide the
  // program's own message.
  ASSERT_EQ(run.status, 0) << run.err;
  const json output = json::parse(run.out);

  const json* miss = findTable(output, "MissModelPEst");
  ASSERT_NE(miss, nullptr);
  checkEstimates(*miss, expected.at("miss_parameters"), "Parameter", "se");
  const json* empirical = findTable(output, "GEEEmpPEst");
  ASSERT_NE(empirical, nullptr);
  checkEstimates(*empirical, expected.at("parameters"), "Parm", "se_empirical");
  // A fit weighted for dropout reports empirical standard errors, so the model-based table and the
  // fit criteria must be absent.
  EXPECT_EQ(findTable(output, "GEEModPEst"), nullptr);
  EXPECT_EQ(findTable(output, "FitCriteria"), nullptr);

  // A null scale in the fixture means that there is no reference value to compare.
  if (!expected.at("scale").is_null()) {
    expectRelative(std::stod(describedValue(output, "Scale")),
                   expected.at("scale"),
                   kRelativeTolerance,
                   "scale");
  }
  const json* correlation = findTable(output, "WorkingCorrelation");
  ASSERT_NE(correlation, nullptr);
  const json& matrix = expected.at("working_correlation").at("matrix");
  for (size_t j = 0; j < matrix.size(); ++j) {
    for (size_t k = 0; k < matrix.size(); ++k) {
      // The columns are numbered from 1, so k = 0 reads Col1.
      const double value = correlation->at("rows")[j].at("Col" + std::to_string(k + 1));
      EXPECT_NEAR(value, matrix[j][k].get<double>(), kCorrelationTolerance);
    }
  }
  // Counts are compared as text, so the fixture has to hold them as integers: 40 is written "40"
  // but 40.0 is written "40.0".
  EXPECT_EQ(describedValue(output, "Number of Clusters"), expected.at("n_clusters").dump());
  EXPECT_EQ(describedValue(output, "Missed Visits"), expected.at("n_missed_visits").dump());
  const json* nobs = findTable(output, "NObs");
  ASSERT_NE(nobs, nullptr);
  // The first row counts the observations read, the second those used.
  EXPECT_EQ(nobs->at("rows")[0].at("N").get<double>(), expected.at("n_obs_read").get<double>());
  EXPECT_EQ(nobs->at("rows")[1].at("N").get<double>(), expected.at("n_obs_used").get<double>());

  const double limit = c.at("weight_limit").is_null() ? 0.0 : c.at("weight_limit").get<double>();
  const ExportedWeights weights = readWeights(weightsPath, c.at("subject"), limit);
  // Ties the export to the fit: blanks in the weight column must be exactly as many as the missed
  // visits.
  EXPECT_EQ(weights.empty, expected.at("n_missed_visits").get<int64_t>());
  expectRelative(weights.sum, expected.at("ip_weight_sum"), kWeightTolerance, "weight sum");
  expectRelative(weights.largest, expected.at("ip_weight_max"), kWeightTolerance, "largest");
  EXPECT_EQ(weights.atLimit, expected.at("ip_weights_at_limit").get<int64_t>());
  for (const json& sample : expected.at("ip_weights_sample")) {
    const std::string subject = sample.at("subject");
    SCOPED_TRACE("subject " + subject);
    const std::vector<double>& got = weights.bySubject.at(subject);
    const json& want = sample.at("weights_by_position");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The tolerance scales with the expected weight, so an expected 0 allows no difference. A
      // missed visit meets that because readWeights stores its blank as exactly 0.
      EXPECT_NEAR(got[i], want[i].get<double>(), kWeightTolerance * want[i].get<double>());
    }
  }

  // Two workers split the clusters differently; the sums are folded in slot order.
  const fs::path weights2 = testing::scratchDir("dropout_" + id) / "weights2.csv";
  // Writes to a second weights file and uses a suite name of its own, so the output of the first
  // run isn't overwritten.
  const testing::ProgramResult two = runFit("dropout_" + id + "_2", caseArgs(c, weights2, 2));
  ASSERT_EQ(two.status, 0) << two.err;
  const json output2 = json::parse(two.out);
  for (const char* name : {"GEEEmpPEst", "MissModelPEst"}) {
    const json& a = findTable(output, name)->at("rows");
    const json& b = findTable(output2, name)->at("rows");
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      for (const char* column : {"Estimate", "StdErr"}) {
        const double x = a[i].at(column);
        const double y = b[i].at(column);
        // The floor keeps the bound just above zero for a value of exactly 0, where a purely
        // relative bound would vanish.
        EXPECT_LE(std::fabs(x - y), kThreadAgreement * std::max(std::fabs(x), 1e-300))
            << name << " " << column << " row " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         DropoutGoldenTest,
                         ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<DropoutCase>& param) {
                           // GoogleTest takes letters, digits and underscores in these names and
                           // wants them unique, which the ids in cases.json have to respect.
                           return param.param.data.at("id").get<std::string>();
                         });

// Six subjects with three visits and monotone dropout; the refusal cases change one cell.
constexpr const char* kSmallData =
    "id,visit,x,z,y\n"
    "1,1,0.5,1,1.2\n1,2,0.1,1,2.0\n1,3,0.3,1,\n"
    "2,1,-0.2,1,0.7\n2,2,0.4,1,\n2,3,1.0,1,\n"
    "3,1,0.9,1,1.1\n3,2,-0.3,1,1.9\n3,3,0.2,1,2.4\n"
    "4,1,0.1,1,0.2\n4,2,0.6,1,1.4\n4,3,-0.5,1,\n"
    "5,1,0.3,1,0.9\n5,2,0.2,1,1.0\n5,3,0.8,1,2.2\n"
    "6,1,-0.9,1,0.1\n6,2,0.7,1,\n6,3,0.5,1,\n";

// Changes the first match only and returns the text as it was if there is none. The search strings
// in the cases below must therefore follow any edit of kSmallData, or a case would run on
// unchanged data.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct RefusalCase {
  std::string name;
  std::string data;
  std::vector<std::string> options;
  // Also decides where the message is looked for, since a refused option ends before any JSON is
  // written.
  int exitStatus;
  std::string message;  // part of standard error (exit 2) or of a journal message (exit 1)
};

TEST(DropoutRefusals, BadDataAndOptionsFitNothing) {
  // In the first case subject 1 gets responses 1.2, blank, 3, so a visit is observed after a
  // missed one. In the third, z is blank at visit 2 of subject 2, its first missed visit and so
  // still at risk; z is in the dropout model but not in y ~ x, so the failure can only come from
  // the dropout model.
  const std::vector<RefusalCase> cases = {
      {"observed after missed",
       replaced(
           replaced(kSmallData, "1,2,0.1,1,2.0", "1,2,0.1,1,"), "1,3,0.3,1,\n", "1,3,0.3,1,3\n"),
       {"--dropout-model", "x"},
       1,
       "Subject 1 has a visit observed after a missed one"},
      {"missed baseline visit",
       replaced(kSmallData, "2,1,-0.2,1,0.7", "2,1,-0.2,1,"),
       {"--dropout-model", "x"},
       1,
       "Subject 2 has a visit observed after a missed one, or a missed visit among the first 1"},
      {"dropout covariate missing at risk",
       replaced(kSmallData, "2,2,0.4,1,", "2,2,0.4,,"),
       {"--dropout-model", "z"},
       1,
       "Subject 2 has a dropout covariate missing on a visit at risk"},
      {"unknown term", kSmallData, {"--dropout-model", "w"}, 2, "unknown variable 'w'"},
      {"negative K", kSmallData, {"--dropout-model", "x", "--dropout-prev", "-1"}, 2, "0 to 100"},
      {"zero limit",
       kSmallData,
       {"--dropout-model", "x", "--weight-limit", "0"},
       2,
       "greater than 0"},
      {"negative limit",
       kSmallData,
       {"--dropout-model", "x", "--weight-limit", "-2"},
       2,
       "greater than 0"},
      {"weighting",
       kSmallData,
       {"--dropout-model", "x", "--dropout-weights", "all"},
       2,
       "obs or subject"},
      {"limit without model", kSmallData, {"--weight-limit", "2"}, 2, "needs --dropout-model"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = testing::writeScratch("dropout_refusals", "data.csv", c.data);
    std::vector<std::string> args = {
        "fit", data.string(), "--model", "y ~ x", "--subject", "id", "--format", "json"};
    args.insert(args.end(), {"--within", "visit"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const testing::ProgramResult run = runFit("dropout_refusals", args);
    EXPECT_EQ(run.status, c.exitStatus) << run.err;
    if (c.exitStatus == 2) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty());
      // Standard output is empty here and parsing it would throw.
      continue;
    }
    const json output = json::parse(run.out);
    EXPECT_EQ(findTable(output, "GEEEmpPEst"), nullptr);
    EXPECT_EQ(findTable(output, "MissModelPEst"), nullptr);
    // The message may stand anywhere in the list, so other messages before or after it do no harm.
    bool named = false;
    for (const json& message : output.at("messages")) {
      named = named || message.at("text").get<std::string>().find(c.message) != std::string::npos;
    }
    EXPECT_TRUE(named) << output.at("messages").dump();
  }
  const fs::path data = testing::writeScratch("dropout_refusals", "data.csv", kSmallData);
  // Run apart from the table because the loop above gives --within visit to each of its cases.
  const testing::ProgramResult noWithin =
      runFit("dropout_refusals",
             {"fit", data.string(), "--model", "y ~ x", "--subject", "id", "--dropout-model", "x"});
  EXPECT_EQ(noWithin.status, 2);
  EXPECT_NE(noWithin.err.find("needs --within"), std::string::npos) << noWithin.err;
}

}  // namespace
}  // namespace clustfit
