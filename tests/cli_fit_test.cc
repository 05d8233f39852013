// The `clustfit fit` program end to end: every invalid request stops before the engine with exit
// status 2 and a one-line message naming the option (or variable) and the value; valid requests
// on the example data sets fit with exit status 0 and produce the host's "ModelInfo" table and the
// engine's counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Builds fit command lines, runs the program through the shared runner and compares its exit
// status, standard output and standard error with known answers. fitArgs assembles the arguments
// and runProgram returns a Result. The tests that fit in JSON parse its out text and pass the
// document to modelInfo, nobsCount and expectRunWithCounts. The tests keep no state in memory
// between them; what they write goes to a scratch folder under the name cli_fit_test. The paths
// come from macros set by the build, so the file compiles only where those are defined.
const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kExamples = CLUSTFIT_EXAMPLES_DIR;
// Only the fault test loads its engine from here; the other tests leave pluginDir at its default.
const char* const kFaultEngineDir = CLUSTFIT_FAULT_ENGINE_DIR;

using Result = testing::ProgramResult;
using testing::readFile;

fs::path writeScratch(const std::string& name, const std::string& text) {
  return testing::writeScratch("cli_fit_test", name, text);
}

// Shares its folder name with writeScratch, and the CSV test places its output folder below it.
fs::path scratchDir() { return testing::scratchDir("cli_fit_test"); }

// Runs the program with `args`, from the examples folder so data files are named plainly;
// `pluginDir` (when given) is where it loads the engine from.
Result runProgram(const std::vector<std::string>& args, const std::string& pluginDir = "") {
  return testing::runProgram({kProgram, kExamples, "cli_fit_test", pluginDir}, args);
}

// Puts the data file straight after the command and the extra options last. For example,
// fitArgs("epil.csv", "y ~ trt", {"--alpha", "0"}) gives fit epil.csv --model "y ~ trt" --alpha 0.
// A formula is one argument, spaces included, so it needs no shell quoting here.
std::vector<std::string> fitArgs(const std::string& data,
                                 const std::string& model,
                                 std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"fit", data, "--model", model};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each row of the table breaks one thing in a request, so the message can be tied to that one
// cause. The three scratch files supply faults that the example data cannot: a matrix of three
// rows and two columns, a matrix with the letter x as a cell, and a table whose third line has one
// cell where the header has two.
TEST(CliFit, InvalidRequestsStopWithStatusTwoAndNameTheOptionAndValue) {
  const std::string notSquare = writeScratch("not_square.csv", "1,0.5\n0.5,1\n0,0\n").string();
  const std::string notNumeric = writeScratch("not_numeric.csv", "1,0.5\n0.5,x\n").string();
  const std::string ragged = writeScratch("ragged.csv", "y,x\n1,2\n3\n").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> mentions;  // every one must appear in the message
  };
  // This is only a formula, in spite of its name: the distribution is whatever a case passes with
  // --dist, and many cases pass none.
  const std::string poisson = "y ~ trt + lbase";
  // An option with a bad value is expected back as typed, such as "--alpha 1.5", while a variable
  // is expected in quotes, such as 'dose'. Conflicts between two options name both, as with --corr
  // exch and --subject. The ragged file is reported as its path followed by :3, the line of the
  // short row. The last case writes its arguments out because fitArgs would add the very --model
  // that it must lack.
  const Case cases[] = {
      {"unknown variable in the formula",
       fitArgs("epil.csv", "y ~ trt + dose"),
       {"--model", "'dose'"}},
      {"response not in the file", fitArgs("epil.csv", "count ~ trt"), {"--model", "'count'"}},
      {"class response, continuous distribution",
       fitArgs("epil.csv", "trt ~ lbase", {"--dist", "normal"}),
       {"--dist normal", "'trt'"}},
      {"class response, poisson",
       fitArgs("epil.csv", "trt ~ lbase", {"--dist", "poisson"}),
       {"--dist poisson", "'trt'"}},
      {"unknown distribution",
       fitArgs("epil.csv", poisson, {"--dist", "weibull"}),
       {"--dist weibull"}},
      {"unknown link", fitArgs("epil.csv", poisson, {"--link", "logarithm"}), {"--link logarithm"}},
      {"generalized logit without a multinomial response",
       fitArgs("epil.csv", poisson, {"--link", "glogit"}),
       {"--link glogit"}},
      {"mdep:0",
       fitArgs("epil.csv", poisson, {"--subject", "subject", "--corr", "mdep:0"}),
       {"--corr mdep:0"}},
      {"mdep without m",
       fitArgs("epil.csv", poisson, {"--subject", "subject", "--corr", "mdep"}),
       {"--corr mdep"}},
      {"unknown correlation",
       fitArgs("epil.csv", poisson, {"--subject", "subject", "--corr", "toeplitz"}),
       {"--corr toeplitz"}},
      {"correlation without subject",
       fitArgs("epil.csv", poisson, {"--corr", "exch"}),
       {"--corr exch", "--subject"}},
      {"fixed matrix not square",
       fitArgs("epil.csv", poisson, {"--subject", "subject", "--corr", "fixed:" + notSquare}),
       {"--corr fixed:" + notSquare, "not square"}},
      {"fixed matrix not numeric",
       fitArgs("epil.csv", poisson, {"--subject", "subject", "--corr", "fixed:" + notNumeric}),
       {"--corr fixed:" + notNumeric, "numbers"}},
      {"negative thread count",
       fitArgs("epil.csv", poisson, {"--threads", "-2"}),
       {"--threads -2"}},
      {"non-numeric thread count",
       fitArgs("epil.csv", poisson, {"--threads", "many"}),
       {"--threads many"}},
      {"malformed formula", fitArgs("epil.csv", "y ~ (trt + lbase"), {"--model", "position"}},
      {"alpha above 1", fitArgs("epil.csv", poisson, {"--alpha", "1.5"}), {"--alpha 1.5"}},
      {"alpha 0", fitArgs("epil.csv", poisson, {"--alpha", "0"}), {"--alpha 0"}},
      {"alpha not a number", fitArgs("epil.csv", poisson, {"--alpha", "five"}), {"--alpha five"}},
      {"converge 0", fitArgs("epil.csv", poisson, {"--converge", "0"}), {"--converge 0"}},
      {"converge negative",
       fitArgs("epil.csv", poisson, {"--converge", "-1e-3"}),
       {"--converge -1e-3"}},
      {"max-iter 0", fitArgs("epil.csv", poisson, {"--max-iter", "0"}), {"--max-iter 0"}},
      {"max-iter not whole",
       fitArgs("epil.csv", poisson, {"--max-iter", "2.5"}),
       {"--max-iter 2.5"}},
      {"singular 0", fitArgs("epil.csv", poisson, {"--singular", "0"}), {"--singular 0"}},
      {"scale negative", fitArgs("epil.csv", poisson, {"--scale", "-1"}), {"--scale -1"}},
      {"within without subject",
       fitArgs("epil.csv", poisson, {"--within", "period"}),
       {"--within period", "--subject"}},
      {"unknown weight variable",
       fitArgs("epil.csv", poisson, {"--weight", "w"}),
       {"--weight", "'w'"}},
      {"text weight variable",
       fitArgs("epil.csv", poisson, {"--weight", "trt"}),
       {"--weight", "'trt'", "not numeric"}},
      {"unknown frequency variable",
       fitArgs("epil.csv", poisson, {"--freq", "n"}),
       {"--freq", "'n'"}},
      {"unknown offset variable",
       fitArgs("epil.csv", poisson, {"--offset", "t"}),
       {"--offset", "'t'"}},
      {"unknown subject variable",
       fitArgs("epil.csv", poisson, {"--subject", "patient"}),
       {"--subject", "'patient'"}},
      {"unknown class variable",
       fitArgs("epil.csv", poisson, {"--class", "visit"}),
       {"--class", "'visit'"}},
      {"event not a level",
       fitArgs("respiratory.csv", "outcome ~ treat", {"--dist", "binary", "--event", "2"}),
       {"--event 2", "'outcome'"}},
      {"event for a numeric response",
       fitArgs("epil.csv", poisson, {"--event", "1"}),
       {"--event 1", "'y'"}},
      {"too many starting values",
       fitArgs("epil.csv", "y ~ lbase", {"--init", "1,2,3"}),
       {"--init 1,2,3"}},
      {"starting value not a number",
       fitArgs("epil.csv", "y ~ lbase", {"--init", "1,b"}),
       {"--init 1,b", "'b'"}},
      {"memory size", fitArgs("epil.csv", poisson, {"--memory", "5X"}), {"--memory 5X"}},
      {"unknown format", fitArgs("epil.csv", poisson, {"--format", "xml"}), {"--format xml"}},
      {"csv without directory",
       fitArgs("epil.csv", poisson, {"--format", "csv"}),
       {"--format csv", "--output"}},
      {"output folder missing",
       fitArgs("epil.csv", poisson, {"--output", "/nonexistent/out.txt"}),
       {"--output /nonexistent/out.txt"}},
      {"unreadable data file", fitArgs("absent.csv", poisson), {"absent.csv"}},
      {"malformed data file", fitArgs(ragged, "y ~ x"), {ragged + ":3"}},
      {"observation statistics folder missing",
       fitArgs("epil.csv", poisson, {"--obstats", "/nonexistent/o.csv"}),
       {"--obstats /nonexistent/o.csv", "/nonexistent"}},
      {"unknown option", fitArgs("epil.csv", poisson, {"--bogus", "1"}), {"--bogus"}},
      {"no formula", {"fit", "epil.csv"}, {"--model"}},
  };
  // The checks in this loop are EXPECTs, so one failing case does not hide those after it, and the
  // trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = runProgram(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    // A refused request must leave standard output empty, so that a caller who pipes the result
    // never receives half a report. The message belongs on standard error.
    EXPECT_TRUE(result.out.empty()) << result.out;
    // These are substring searches, so the wording around the option and its value can change
    // without touching the table.
    for (const std::string& mention : c.mentions) {
      EXPECT_NE(result.err.find(mention), std::string::npos) << result.err;
    }
  }
}

// The (Description, Value) rows of the "ModelInfo" table of a JSON run.
std::vector<std::pair<std::string, std::string>> modelInfo(const nlohmann::json& run) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The loop does not stop at the first match. A second table of the same name would add its rows
  // to the result and so fail the exact comparisons in the tests.
  for (const nlohmann::json& table : run.at("tables")) {
    if (table.at("name") != "ModelInfo") continue;
    for (const nlohmann::json& row : table.at("rows")) {
      // Both cells must be JSON strings: get<std::string> throws on a number or a null, which
      // fails the test instead of converting the value.
      rows.emplace_back(row.at("Description").get<std::string>(),
                        row.at("Value").get<std::string>());
    }
  }
  return rows;
}

// The value of column `column` in the first row of table "NObs" (each row repeats the counts).
double nobsCount(const nlohmann::json& run, const std::string& column) {
  const nlohmann::json* nobs = findTable(run, "NObs");
  // A missing or empty table gives -1, which no count can equal, so the caller's EXPECT_EQ fails
  // with a readable value and no null pointer is followed.
  if (nobs == nullptr || nobs->at("rows").empty()) return -1;
  const nlohmann::json& value = nobs->at("rows")[0].at(column);
  // A null or text cell also becomes -1. A column that is absent altogether makes at() throw
  // instead.
  return value.is_number() ? value.get<double>() : -1;
}

// The fit succeeds without an error message, and "NObs" counts `read` rows and `used` usable ones.
void expectRunWithCounts(const Result& result,
                         const nlohmann::json& run,
                         double read,
                         double used) {
  EXPECT_EQ(result.status, 0) << result.err;
  // The document carries its own status, which must agree with the exit status checked just above.
  EXPECT_EQ(run.at("status"), 0);
  // Warnings are allowed here: only severity 4 and above fails the run, and 4 is the level at
  // which the fault test sees its exception reported.
  EXPECT_LT(run.at("worstSeverity").get<int>(), 4) << result.out;
  // ASSERT leaves only this helper, not the test that called it, so a test carries on with its own
  // checks after a missing table.
  ASSERT_NE(findTable(run, "NObs"), nullptr);
  EXPECT_EQ(nobsCount(run, "NObsRead"), read);
  EXPECT_EQ(nobsCount(run, "NObsUsed"), used);
}

TEST(CliFit, PoissonModelOfTheSeizureCounts) {
  const Result result = runProgram(
      fitArgs("epil.csv",
              "y ~ trt + lbase + lage",
              {"--dist", "poisson", "--subject", "subject", "--format", "json", "--threads", "2"}));
  // This must be an ASSERT before the parse: a refused request prints nothing on standard output,
  // and parsing empty text throws and would hide the message in err.
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json run = nlohmann::json::parse(result.out);
  // The vectors are compared whole, so order and number of rows count. No --link is given, so
  // "Log" is the program's choice for a Poisson response, and the absence of weight and frequency
  // rows shows that they appear only when asked for.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Data Set", "epil.csv"},
      {"Distribution", "Poisson"},
      {"Link Function", "Log"},
      {"Dependent Variable", "y"},
  };
  EXPECT_EQ(modelInfo(run), expected);
  expectRunWithCounts(result, run, /*read=*/236, /*used=*/236);
  // A numeric response has no levels to profile.
  EXPECT_EQ(findTable(run, "ResponseProfile"), nullptr);
}

TEST(CliFit, BinaryResponseWithCrossedSubjectAndDescendingOrder) {
  // The subject is a crossing of two columns, given as one argument with a comma, and the visits
  // are placed within it by --within. No --link is given, so the Logit expected below is the
  // choice made for a binary distribution.
  const Result result = runProgram(fitArgs("respiratory.csv",
                                           "outcome ~ treat + sex + age + baseline",
                                           {"--dist",
                                            "binary",
                                            "--subject",
                                            "id,center",
                                            "--within",
                                            "visit",
                                            "--corr",
                                            "unstr",
                                            "--descending",
                                            "--format",
                                            "json"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json run = nlohmann::json::parse(result.out);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Data Set", "respiratory.csv"},
      {"Distribution", "Binary"},
      {"Link Function", "Logit"},
      {"Dependent Variable", "outcome"},
  };
  EXPECT_EQ(modelInfo(run), expected);
  expectRunWithCounts(result, run, /*read=*/444, /*used=*/444);
  // With --descending the probability of outcome = 1 is modelled, and the profile says so.
  const nlohmann::json* profile = findTable(run, "ResponseProfile");
  ASSERT_NE(profile, nullptr);
  // Exactly one footnote is expected, because --descending was given and so the program has no
  // advice about reversing the level to add. The size is asserted first, since indexing past the
  // end of a const JSON array is undefined.
  ASSERT_EQ(profile->at("footnotes").size(), 1u);
  EXPECT_EQ(profile->at("footnotes")[0], "TASK GEE is modeling the probability that outcome='1'.");
}

TEST(CliFit, ResponseOrderingOptionsModelTheNamedLevel) {
  // respiratory.csv has 248 rows with outcome 1 and 196 with outcome 0. The engine counts as
  // events the rows coded 1, that is the rows at the modelled level.
  const std::string reverse =
      "TASK GEE is modeling the probability that outcome='0'. One way to change this to model "
      "the probability that outcome='1' is to specify the DESCENDING option in the TASK "
      "statement.";
  const auto modelling = [](const char* level) {
    return std::string("TASK GEE is modeling the probability that outcome='") + level + "'.";
  };
  // The options are those added to the fixed binary JSON request, and the note is the first
  // footnote of the response profile.
  struct Case {
    std::vector<std::string> options;
    // The expected SumEvents, which is the number of rows at the modelled level: 248 when outcome
    // 1 is modelled and 196 when outcome 0 is. The two add up to the 444 rows of the file.
    double events;
    std::string note;
  };
  // With no options the lower level, 0, is modelled. --event names the modelled level and wins
  // over --descending: the pair --event 0 --descending still counts 196. --ref names the level
  // that is not modelled, so --ref 1 models 0. The first case and --event 0 model the same level,
  // yet only the first gets the longer note, because there the level was not chosen by the user.
  const Case cases[] = {
      {{}, 196, reverse},
      {{"--descending"}, 248, modelling("1")},
      {{"--event", "1"}, 248, modelling("1")},
      {{"--event", "0"}, 196, modelling("0")},
      {{"--event", "0", "--descending"}, 196, modelling("0")},
      {{"--ref", "1"}, 196, modelling("0")},
      {{"--ref", "0", "--descending"}, 248, modelling("1")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--dist", "binary", "--format", "json"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    // The trace lists the options of the case. It stays blank for the default order, which has
    // none.
    std::string trace;
    for (const std::string& option : c.options) trace += option + " ";
    SCOPED_TRACE(trace);
    const Result result = runProgram(fitArgs("respiratory.csv", "outcome ~ treat", options));
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json run = nlohmann::json::parse(result.out);
    expectRunWithCounts(result, run, /*read=*/444, /*used=*/444);
    EXPECT_EQ(nobsCount(run, "SumEvents"), c.events);
    // Each row is a single trial, so the trials equal the rows used whichever level is modelled.
    EXPECT_EQ(nobsCount(run, "SumTrials"), 444);
    const nlohmann::json* profile = findTable(run, "ResponseProfile");
    ASSERT_NE(profile, nullptr);
    // The engine's note that names another front end's option is followed by the program's.
    const bool reversed = c.note == reverse;
    // The count is asserted before index 1 is read below, and it also shows that the program adds
    // no advice when the level was named.
    ASSERT_EQ(profile->at("footnotes").size(), reversed ? 2u : 1u);
    EXPECT_EQ(profile->at("footnotes")[0], c.note);
    if (reversed) {
      // The program's own footnote repeats the engine's advice with options that exist on this
      // command line, and uses the levels of the data in both halves.
      EXPECT_EQ(profile->at("footnotes")[1],
                "Modeling P(outcome = '0'); use --event 1 or --descending to model "
                "outcome = '1'.");
    }
  }
}

TEST(CliFit, InvalidRowsAreReadButNotUsed) {
  // Row 2: response missing; 3: weight 0; 4: frequency 0.5 (not counted as read); 5: covariate
  // missing. Frequencies are equal within each subject, as clusters require. Frequencies read:
  // all rows but 4, floored (2.7 counts 2): 15; used (rows 0, 1, 6-9): 12; their weights: 7.
  const std::string data = writeScratch("invalid_rows.csv",
                                        "s,y,x,w,f\n"
                                        "1,2,0.5,1,2.7\n"
                                        "1,3,1.0,1,2.7\n"
                                        "2,,0.2,1,1\n"
                                        "2,1,0.1,0,1\n"
                                        "3,4,0.3,1,0.5\n"
                                        "6,2,,1,1\n"
                                        "4,0,0.9,1,1\n"
                                        "4,5,0.4,2,1\n"
                                        "5,1,0.6,1,3\n"
                                        "5,2,0.7,1,3\n")
                               .string();
  const Result result = runProgram(fitArgs(
      data,
      "y ~ x",
      {"--dist", "poisson", "--subject", "s", "--weight", "w", "--freq", "f", "--format", "json"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json run = nlohmann::json::parse(result.out);
  // All ten rows count as read, including row 4, although its frequency of 0.5 keeps it out of the
  // frequencies read.
  expectRunWithCounts(result, run, /*read=*/10, /*used=*/6);
  // Row by row without row 4: 2 + 2 + 1 + 1 + 1 + 1 + 1 + 3 + 3 = 15. Rounding 2.7 to 3 in place
  // of cutting it to 2 would give 17.
  EXPECT_EQ(nobsCount(run, "SumFreqsRead"), 15);
  EXPECT_EQ(nobsCount(run, "SumFreqsUsed"), 12);
  // Weights are summed once per used row and are not multiplied by the frequency: 1 + 1 + 1 + 2 +
  // 1 + 1 = 7, where multiplying would give 13.
  EXPECT_EQ(nobsCount(run, "SumWeights"), 7);
  // This counts each row left out, not just those with an empty cell: the zero weight and the low
  // frequency are among the four, and 10 - 6 = 4.
  EXPECT_EQ(nobsCount(run, "NMiss"), 4);
  // The data set is shown as the path that was passed, without shortening it to a file name. The
  // weight and frequency rows follow the dependent variable because --weight and --freq were
  // given.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Data Set", data},
      {"Distribution", "Poisson"},
      {"Link Function", "Log"},
      {"Dependent Variable", "y"},
      {"Weight Variable", "w"},
      {"Frequency Variable", "f"},
  };
  EXPECT_EQ(modelInfo(run), expected);
}

TEST(CliFit, FaultInAnEntryPointIsReportedAndEndsTheRun) {
  const Result result = runProgram(
      fitArgs("epil.csv", "y ~ trt", {"--dist", "poisson", "--format", "json"}), kFaultEngineDir);
  // Status 1 sets a run that failed in the engine apart from status 2, a request refused
  // beforehand. The program must survive the fault to return it and to print the complete JSON
  // document parsed next.
  EXPECT_EQ(result.status, 1) << result.err;
  const nlohmann::json run = nlohmann::json::parse(result.out);
  EXPECT_EQ(run.at("status"), 1);
  EXPECT_EQ(run.at("worstSeverity"), 4);
  std::vector<std::string> texts;
  // Texts of every severity are collected in the order they appear, so that the comparison at the
  // end can check both number and order.
  for (const nlohmann::json& message : run.at("messages")) {
    texts.push_back(message.at("text").get<std::string>());
    if (message.at("severity") == 4) {
      EXPECT_EQ(message.at("symbol"), "CLUSTFIT_EXCEPTION");
      EXPECT_EQ(message.at("text"),
                "A floating point exception or access violation occurred that prevents progress "
                "of the analysis.");
    }
  }
  // The fault is reported once, then the instance is destroyed.
  const std::vector<std::string> expected = {
      "A floating point exception or access violation occurred that prevents progress of the "
      "analysis.",
      "stand-in engine: instance destroyed"};
  EXPECT_EQ(texts, expected);
}

TEST(CliFit, CsvExportWritesOneFilePerTable) {
  const fs::path dir = scratchDir() / "ohio_tables";
  // Clears what an earlier run left behind, so a stale ModelInfo.csv cannot satisfy the check. It
  // also means that the program has to create the folder itself.
  fs::remove_all(dir);
  // With --format csv, --output names a folder and not a file. The value 64K shows a size suffix
  // being accepted, the counterpart of the refused 5X in the first test.
  const Result result = runProgram(fitArgs("ohio.csv",
                                           "resp ~ age + smoke + age:smoke",
                                           {"--dist",
                                            "binary",
                                            "--subject",
                                            "id",
                                            "--corr",
                                            "ar1",
                                            "--format",
                                            "csv",
                                            "--output",
                                            dir.string(),
                                            "--memory",
                                            "64K"}));
  ASSERT_EQ(result.status, 0) << result.err;
  // The text is compared byte for byte: a header line of column names, plain cells without quotes
  // and a newline after the last row. The file takes its name from the table.
  EXPECT_EQ(readFile(dir / "ModelInfo.csv"),
            "Description,Value\n"
            "Data Set,ohio.csv\n"
            "Distribution,Binary\n"
            "Link Function,Logit\n"
            "Dependent Variable,resp\n");
}

}  // namespace
}  // namespace clustfit
