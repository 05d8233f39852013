// What the program shows a reader, run end to end: Wald tests on two reference cases with class
// effects and an interaction against numbers computed in R, progress lines on a pseudo-terminal
// and never on a pipe unless asked for, engine errors on standard error wherever the tables go
// (and in messages.csv beside CSV tables), and the layout of the text and JSON output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;

using json = nlohmann::json;
using Result = testing::ProgramResult;

const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kExamples = CLUSTFIT_EXAMPLES_DIR;
const char* const kFixtures = CLUSTFIT_FIXTURES_DIR;

Result runIn(const std::string& folder, const std::vector<std::string>& args) {
  return testing::runProgram({kProgram, folder, "program_output_test", ""}, args);
}

// Reference statistics from R 4 with gee 4.13: the model refitted with the working correlation
// fixed at the case's converged matrix (cases.json), the design written out with the last class
// level as reference, V the robust (sandwich) covariance, and L built in R from the contrasts
// [I | -1] of the tested effect's class variables and the averaging rows (1/k, ..., 1/k) of the
// extra class variables of the interaction containing it; W = (L b)' (L V L')^-1 (L b) with
// pchisq(W, rank, lower.tail = FALSE). R's estimates agreed with the case's to 1e-12.
struct WaldReference {
  const char* effect;
  int df;
  double chiSquare;
  double p;
};

struct WaldCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<WaldReference> expected;
};

TEST(WaldTestsProgram, MatchStatisticsComputedInR) {
  const WaldCase cases[] = {
      {"epil_pois_mdep2: 2-dependent Poisson, class by class interaction",
       {"fit",
        "epil.csv",
        "--model",
        "y ~ trt + period + trt:period + lbase",
        "--class",
        "period",
        "--dist",
        "poisson",
        "--subject",
        "subject",
        "--within",
        "period",
        "--corr",
        "mdep:2"},
       {{"trt", 1, 0.313870201672906, 0.575314928628862},
        {"period", 3, 7.1309120854408, 0.0678401685936908},
        {"trt:period", 3, 1.51446805715197, 0.67893515869362},
        {"lbase", 1, 54.5201893259599, 1.53858990997271e-13}}},
      {"dietox_norm_ar1: AR(1) normal, class by class interaction",
       {"fit",
        "dietox.csv",
        "--model",
        "Weight ~ Time + Evit + Cu + Evit:Cu",
        "--dist",
        "normal",
        "--subject",
        "Pig",
        "--within",
        "Time",
        "--corr",
        "ar1"},
       {{"Time", 1, 7920.17547686975, 0},
        {"Evit", 2, 5.48081909893332, 0.0645439075565142},
        {"Cu", 2, 0.745157353287617, 0.688955444723379},
        {"Evit:Cu", 4, 0.901762728473449, 0.924307791561543}}},
  };
  for (const WaldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (const char* more :
         {"--wald-tests", "--converge", "1e-10", "--max-iter", "200", "--format", "json"}) {
      args.push_back(more);
    }
    const Result result = runIn(kFixtures, args);
    ASSERT_EQ(result.status, 0) << result.err;
    const json run = json::parse(result.out);
    const json* table = findTable(run, "WaldTests");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->at("title"), "Wald Tests (Empirical Covariance)");
    const json& rows = table->at("rows");
    ASSERT_EQ(rows.size(), c.expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const WaldReference& e = c.expected[i];
      SCOPED_TRACE(e.effect);
      EXPECT_EQ(rows[i].at("Effect"), e.effect);
      EXPECT_EQ(rows[i].at("DF"), e.df);
      EXPECT_NEAR(rows[i].at("ChiSq").get<double>(), e.chiSquare, 1e-6 * e.chiSquare);
      EXPECT_NEAR(rows[i].at("ProbChiSq").get<double>(), e.p, 1e-6 * e.p + 1e-15);
    }
  }
}

// With a corrected sandwich the Wald tests use it and their title names it: Time's single
// degree of freedom gives (estimate / corrected standard error)^2 with the small-sample
// fixture's reference values of dietox_norm_ar1.
TEST(WaldTestsProgram, UseAndNameTheCorrectedSandwich) {
  struct Case {
    const char* sandwich;
    const char* title;
    double standardError;
  };
  const double estimate = 6.7274399884658;
  const Case cases[] = {
      {"md", "Wald Tests (Empirical Covariance, Mancl-DeRouen Corrected)", 0.07666228974127673},
      {"kc", "Wald Tests (Empirical Covariance, Kauermann-Carroll Corrected)", 0.07612581528980493},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sandwich);
    const Result result =
        runIn(kFixtures,
              {"fit",        "dietox.csv", "--model",      "Weight ~ Time + Evit + Cu + Evit:Cu",
               "--dist",     "normal",     "--subject",    "Pig",
               "--within",   "Time",       "--corr",       "ar1",
               "--sandwich", c.sandwich,   "--wald-tests", "--converge",
               "1e-10",      "--max-iter", "200",          "--format",
               "json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const json run = json::parse(result.out);
    const json* table = findTable(run, "WaldTests");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->at("title"), c.title);
    const json& time = table->at("rows").at(0);
    ASSERT_EQ(time.at("Effect"), "Time");
    const double z = estimate / c.standardError;
    // Standard errors within 1e-5 relative give the statistic within 2e-5.
    EXPECT_NEAR(time.at("ChiSq").get<double>(), z * z, 2e-5 * z * z);
  }
}

// Runs the program with all three standard streams on a pseudo-terminal; gives what it wrote.
std::string runOnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    if (::chdir(kExamples) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram, argv.data());
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  return text;
}

// Runs the program with standard output and standard error into one pipe.
std::string runOnPipe(const std::vector<std::string>& args) {
  const std::string captured = (testing::scratchDir("program_output_test") / "pipe.txt").string();
  std::string command =
      "cd " + testing::shellQuoted(kExamples) + " && " + testing::shellQuoted(kProgram);
  for (const std::string& arg : args) command += ' ' + testing::shellQuoted(arg);
  command += " 2>&1 | cat > " + testing::shellQuoted(captured);
  EXPECT_EQ(std::system(command.c_str()), 0);
  return testing::readFile(captured);
}

TEST(ProgressLines, OnATerminalButNotOnAPipe) {
  // V4 varies within subjects, so the GEE moves away from the independence start.
  const std::vector<std::string> fit = {"fit",
                                        "epil.csv",
                                        "--model",
                                        "y ~ trt + base + age + V4",
                                        "--dist",
                                        "poisson",
                                        "--subject",
                                        "subject",
                                        "--corr",
                                        "exch",
                                        "--score-tests"};
  const std::string terminal = runOnTerminal(fit);
  for (const char* stage : {"clustfit: reading epil.csv",
                            "clustfit: intake",
                            "clustfit: fitting",
                            "clustfit: score tests"}) {
    EXPECT_NE(terminal.find(stage), std::string::npos) << stage << "\n" << terminal;
  }
  // The line is cleared before the tables are printed.
  const size_t cleared = terminal.rfind("\r\x1b[K");
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_LT(cleared, terminal.find("Model Information"));

  std::vector<std::string> quiet = fit;
  quiet.push_back("--quiet");
  EXPECT_EQ(runOnTerminal(quiet).find("clustfit: "), std::string::npos);

  const std::string pipe = runOnPipe(fit);
  EXPECT_NE(pipe.find("Generalized Score Tests"), std::string::npos);
  EXPECT_EQ(pipe.find("clustfit: "), std::string::npos) << pipe;

  // Asked for, progress goes to a pipe as one line per stage, without terminal controls.
  std::vector<std::string> forced = fit;
  forced.push_back("--progress");
  const std::string logged = runOnPipe(forced);
  EXPECT_NE(logged.find("clustfit: fitting\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\r'), std::string::npos);

  // Each GEE iteration gets a line with the largest parameter change and the criterion; the
  // change of the last one is within the criterion the fit converged by, the others above it.
  std::vector<std::pair<double, double>> iterations;
  for (size_t at = logged.find("clustfit: fitting: GEE iteration "); at != std::string::npos;
       at = logged.find("clustfit: fitting: GEE iteration ", at + 1)) {
    int number = 0;
    double change = 0;
    double criterion = 0;
    ASSERT_EQ(std::sscanf(logged.c_str() + at,
                          "clustfit: fitting: GEE iteration %d: largest change %lf, criterion %lf",
                          &number,
                          &change,
                          &criterion),
              3)
        << logged.substr(at, 120);
    EXPECT_EQ(number, static_cast<int>(iterations.size()) + 1);
    iterations.emplace_back(change, criterion);
  }
  ASSERT_GE(iterations.size(), 2u) << logged;
  for (size_t i = 0; i + 1 < iterations.size(); ++i) {
    EXPECT_GE(iterations[i].first, iterations[i].second) << "iteration " << i + 1;
  }
  EXPECT_LE(iterations.back().first, iterations.back().second);
  EXPECT_NE(terminal.find("GEE iteration 1: largest change"), std::string::npos) << terminal;
}

TEST(EngineErrors, ReachStandardErrorAndMessagesCsv) {
  const std::string data =
      testing::writeScratch(
          "program_output_test", "three_levels.csv", "s,y,x\n1,0,0.5\n1,1,0.3\n2,2,0.1\n")
          .string();
  const std::string message =
      "ERROR: The response variable y has more than two levels (3). Exactly two levels are "
      "expected.";
  const std::string folder = testing::scratchDir("program_output_test").string();
  const std::vector<std::string> fit = {
      "fit", data, "--model", "y ~ x", "--dist", "binary", "--subject", "s"};
  struct Case {
    const char* name;
    std::vector<std::string> more;
  };
  const Case cases[] = {{"text on standard output", {}},
                        {"text to a file", {"--output", folder + "/out.txt"}},
                        {"JSON on standard output", {"--format", "json"}},
                        {"CSV tables", {"--format", "csv", "--output", folder + "/tables"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = fit;
    args.insert(args.end(), c.more.begin(), c.more.end());
    const Result result = runIn(folder, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  const std::string messages = testing::readFile(folder + "/tables/messages.csv");
  EXPECT_EQ(messages.rfind("Severity,Code,Symbol,Text\n", 0), 0u) << messages;
  EXPECT_NE(messages.find("\n4,"), std::string::npos) << messages;
  EXPECT_NE(messages.find("has more than two levels (3)"), std::string::npos) << messages;
}

TEST(EpilepsyFit, TitledCompactTextAndNumbersAsNumbersInJson) {
  const std::vector<std::string> fit = {"fit",
                                        "epil.csv",
                                        "--model",
                                        "y ~ trt + base + age",
                                        "--dist",
                                        "poisson",
                                        "--subject",
                                        "subject",
                                        "--within",
                                        "period",
                                        "--corr",
                                        "exch"};
  const Result text = runIn(kExamples, fit);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* title : {"Model Information\n\n",
                            "Parameter Information\n\n",
                            "GEE Model Information\n\n",
                            "Working Correlation Matrix\n\n",
                            "Parameter Estimates (Empirical Standard Errors)\n\n",
                            "Parameter Estimates (Model-Based Standard Errors)\n\n"}) {
    EXPECT_NE(text.out.find(title), std::string::npos) << title;
  }
  EXPECT_EQ(text.out.find("Empirical Standard Error Estimates"), std::string::npos);
  EXPECT_NE(text.out.find("Estimate      Std Err"), std::string::npos) << text.out;
  std::stringstream lines(text.out);
  size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 100u) << text.out;

  std::vector<std::string> args = fit;
  args.insert(args.end(), {"--format", "json"});
  const Result exported = runIn(kExamples, args);
  ASSERT_EQ(exported.status, 0) << exported.err;
  const json run = json::parse(exported.out);
  const json* info = findTable(run, "GEEModelInfo");
  ASSERT_NE(info, nullptr);
  std::map<std::string, json> values;
  for (const json& row : info->at("rows")) values[row.at("Description")] = row.at("Value");
  EXPECT_EQ(values["Number of Clusters"], 59);
  EXPECT_TRUE(values["Number of Clusters"].is_number_integer());
  EXPECT_EQ(values["Mean Cluster Size"], 4.0);
  EXPECT_EQ(values["Converged"], "Yes");
  EXPECT_TRUE(values["Scale"].is_number_float());
  EXPECT_TRUE(values["Exchangeable Correlation (Alpha)"].is_number_float());
  // The design's columns: Intercept, trt placebo, trt progabide (aliased), base, age.
  for (const char* name : {"GEEEmpPEst", "GEEModPEst"}) {
    const json* estimates = findTable(run, name);
    ASSERT_NE(estimates, nullptr) << name;
    std::vector<bool> aliased;
    for (const json& row : estimates->at("rows")) aliased.push_back(row.at("Aliased"));
    EXPECT_EQ(aliased, (std::vector<bool>{false, false, true, false, false})) << name;
    EXPECT_EQ(estimates->at("columns").back().at("type"), "boolean");
  }
}

}  // namespace
}  // namespace clustfit
