// Awkward input through the whole program: every case runs on a small data file and is checked
// for its exit status and for the program's note, warning or message, in the text output and in
// the JSON messages (and, for the notes, on standard error in CSV mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;

namespace fs = std::filesystem;

const char* const kProgram = CLUSTFIT_CLI_PATH;
const char* const kFixtureData = CLUSTFIT_FIXTURE_DATA_DIR;

using Result = testing::ProgramResult;

fs::path scratch(const std::string& name, const std::string& text) {
  return testing::writeScratch("cli_input_test", name, text);
}

// The program runs in the scratch folder, so data files are passed by the full path that scratch
// returns, or by a path under kFixtureData.
Result run(const std::vector<std::string>& args) {
  return testing::runProgram(
      {kProgram, testing::scratchDir("cli_input_test").string(), "cli_input_test", ""}, args);
}

// Twelve rows, four subjects with three times each: a count response y, a positive response g,
// a covariate x, a weight w, a frequency f, trials n for events y.
std::string baseData(const std::vector<std::pair<int, std::string>>& replacedRows = {}) {
  // The cells follow the header order id, t, x, y, g, w, f, n. Several cases rely on details here:
  // w takes only the values 1 and 2, x is exactly 1 in the second row, and y exceeds n in the last
  // one. Changing a value can alter the counts and line numbers expected elsewhere.
  std::vector<std::string> rows = {
      "1,1,0.5,2,1.2,1,1,5",
      "1,2,1.0,3,0.7,2,2,5",
      "1,3,1.5,1,2.2,1,1,5",
      "2,1,0.2,0,1.9,1,1,5",
      "2,2,0.9,4,0.4,1,3,5",
      "2,3,1.1,2,1.4,2,1,5",
      "3,1,0.4,1,2.8,1,2,5",
      "3,2,1.3,5,0.9,1,1,5",
      "3,3,0.7,2,1.6,1,1,5",
      "4,1,0.6,3,0.3,2,1,5",
      "4,2,1.2,1,1.1,1,1,5",
      "4,3,1.9,6,2.5,1,2,5",
  };
  for (const auto& [row, text] : replacedRows) rows[static_cast<size_t>(row)] = text;
  std::string data = "id,t,x,y,g,w,f,n\n";
  for (const std::string& row : rows) data += row + "\n";
  return data;
}

// The name serves both as the trace and as the name of the data file, so it should contain only
// characters that suit a file name.
struct Case {
  const char* name;
  std::string data;               // written to a scratch file named after the case
  std::vector<std::string> args;  // after "fit FILE"
  // 0 means fitted, perhaps with notes or warnings; 1 means accepted but not fitted; 2 means the
  // request was refused.
  int status;
  // For cases that also run as JSON, a mention must lie within a single message or footnote, so
  // text that spans two of them has to be split.
  std::vector<std::string> mentions;  // each in the output or the messages
};

// Gathers the message texts first and then the footnotes of the tables, since a note may be
// delivered in either place. The advice on the modelled level, for example, is a footnote in the
// JSON.
std::vector<std::string> jsonMessageTexts(const std::string& out) {
  std::vector<std::string> texts;
  const nlohmann::json json = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object. The list is then empty, and the caller reports each mention as missing along with the
  // raw output.
  if (!json.is_object()) return texts;
  for (const nlohmann::json& message : json.at("messages")) {
    texts.push_back(message.at("text").get<std::string>());
  }
  for (const nlohmann::json& table : json.at("tables")) {
    for (const nlohmann::json& note : table.at("footnotes"))
      texts.push_back(note.get<std::string>());
  }
  return texts;
}

// Runs one case up to twice. The text run is checked for every case, against both streams joined
// together, so a mention may come from either. The JSON run looks only inside the parsed document.
// A case without mentions therefore checks nothing but the exit status of its runs.
void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  std::string file = c.name;
  // Turns a name such as "one cluster" into one_cluster.csv.
  for (char& ch : file) {
    if (ch == ' ') ch = '_';
  }
  const std::string path = scratch(file + ".csv", c.data).string();
  std::vector<std::string> args = {"fit", path};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result text = run(args);
  EXPECT_EQ(text.status, c.status) << text.out << text.err;
  for (const std::string& mention : c.mentions) {
    EXPECT_NE((text.out + text.err).find(mention), std::string::npos)
        << "missing: " << mention << "\n"
        << text.out << text.err;
  }
  if (c.status == 2) return;  // refused before any output
  // The format is added after the case's own arguments, which is why no case sets --format itself.
  std::vector<std::string> jsonArgs = args;
  jsonArgs.insert(jsonArgs.end(), {"--format", "json"});
  const Result json = run(jsonArgs);
  // The output format must not change the outcome, so both runs have to end with the same status.
  EXPECT_EQ(json.status, c.status);
  // The status is part of the condition so that a successful fit with empty output goes on and
  // fails on its missing mentions instead of passing quietly.
  if (c.status != 0 && json.out.empty()) return;  // stopped before the engine: stderr only
  const std::vector<std::string> texts = jsonMessageTexts(json.out);
  for (const std::string& mention : c.mentions) {
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(mention) != std::string::npos;
    });
    EXPECT_TRUE(found) << "not in the JSON messages: " << mention << "\n" << json.out;
  }
}

// Finds a row of "GEEModelInfo" by its description and returns the value as text. A string is
// returned without quotes and a number is written out by dump, so a caller can compare with "3" in
// both cases. A missing table or row gives an empty string, which fails such a comparison and
// makes std::stod throw.
std::string describedValue(const nlohmann::json& run, const std::string& description) {
  const nlohmann::json* info = findTable(run, "GEEModelInfo");
  if (info == nullptr) return "";
  for (const nlohmann::json& row : info->at("rows")) {
    if (row.at("Description") == description) {
      const nlohmann::json& value = row.at("Value");
      return value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return "";
}

// The caller must pass --format json itself. The status is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value. Output that is not JSON comes back as a
// discarded value, so callers assert is_object() before reading from it.
nlohmann::json fitJson(const std::vector<std::string>& args) {
  const Result result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
}

// These are the arguments that follow "fit FILE", to be used with data that has the columns of
// baseData.
const std::vector<std::string> kPoisson = {
    "--model", "y ~ x", "--dist", "poisson", "--subject", "id", "--within", "t"};

TEST(CliInput, ComputedTermsAndTheResponseOnTheRight) {
  const Case cases[] = {
      {"response on the right",
       baseData(),
       {"--model", "y ~ y + x"},
       2,
       {"--model", "'y'", "right-hand side"}},
      {"trials on the right",
       baseData(),
       {"--model", "y/n ~ x + I(n^2)"},
       2,
       {"--model", "'n'", "right-hand side"}},
      {"computed term of a text column",
       "y,x\n1,a\n2,b\n3,c\n",
       {"--model", "y ~ I(x^2)"},
       2,
       {"--model", "I(x^2)", "'x' is not numeric"}},
      {"log of a negative value",
       baseData({{2, "1,3,-1.5,1,2.2,1,1,5"}, {6, "3,1,0,1,2.8,1,2,5"}}),
       {"--model", "y ~ I(log(x))", "--dist", "poisson", "--subject", "id"},
       0,
       {"2 rows not used: I(log(x)) cannot be computed (lines 4, 8)."}},
      {"division by zero",
       baseData({{3, "2,1,1,0,1.9,1,1,5"}}),
       {"--model", "y ~ I(1/(x - 1))", "--dist", "poisson"},
       0,
       {"2 rows not used: I(1/(x - 1)) cannot be computed (lines 3, 5)."}},
  };
  // expectCase uses only EXPECTs, so the remaining cases still run after a failure.
  for (const Case& c : cases) expectCase(c);
}

// Four subjects of three rows; `solo` marks the rows of subject 3 only, so that cluster alone
// determines the coefficient of solo and its leverage reaches 1.
std::string soloClusterData() {
  // The x values are those of baseData, but y has fractions, so the case that uses this data
  // passes no count distribution.
  return "id,t,x,solo,y\n"
         "1,1,0.5,0,1.2\n1,2,1.0,0,2.1\n1,3,1.5,0,2.0\n"
         "2,1,0.2,0,0.4\n2,2,0.9,0,1.9\n2,3,1.1,0,1.3\n"
         "3,1,0.4,1,2.6\n3,2,1.3,1,3.1\n3,3,0.7,1,2.2\n"
         "4,1,0.6,0,0.8\n4,2,1.2,0,1.5\n4,3,1.9,0,2.7\n";
}

TEST(CliInput, SmallSampleSandwiches) {
  // The first five cases are refused with the reason the correction does not apply. The log odds
  // ratio case takes w as its response because w has just two values. Naming the usual sandwich is
  // valid and expects no message, so that case checks only its status. The last case still ends
  // with status 0: the correction cannot be computed when a leverage reaches 1, so the uncorrected
  // values are given with a warning.
  const Case cases[] = {
      {"unknown sandwich",
       baseData(),
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id", "--sandwich", "jackknife"},
       2,
       {"--sandwich jackknife", "robust, md or kc"}},
      {"sandwich without a subject",
       baseData(),
       {"--model", "y ~ x", "--dist", "poisson", "--sandwich", "md"},
       2,
       {"--sandwich md", "needs --subject"}},
      {"sandwich of a multinomial response",
       baseData(),
       {"--model", "y ~ x", "--dist", "multinomial", "--subject", "id", "--sandwich", "kc"},
       2,
       {"--sandwich kc", "not defined for multinomial responses"}},
      {"sandwich of a log odds ratio fit",
       baseData(),
       {"--model",
        "w ~ x",
        "--dist",
        "binary",
        "--subject",
        "id",
        "--logor",
        "exch",
        "--sandwich",
        "md"},
       2,
       {"--sandwich md", "not defined for log odds ratio fits"}},
      {"sandwich of a fit weighted for dropout",
       baseData(),
       {"--model",
        "y ~ x",
        "--dist",
        "poisson",
        "--subject",
        "id",
        "--within",
        "t",
        "--dropout-model",
        "x",
        "--sandwich",
        "kc"},
       2,
       {"--sandwich kc", "not defined for fits weighted for dropout"}},
      {"usual sandwich named",
       baseData(),
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id", "--sandwich", "robust"},
       0,
       {}},
      {"leverage of one falls back",
       soloClusterData(),
       {"--model", "y ~ x + solo", "--subject", "id", "--sandwich", "md"},
       0,
       {"the leverage of the cluster of subject 3 reaches 1",
        "The Mancl-DeRouen correction of the empirical covariance is not defined",
        "the usual sandwich's, uncorrected"}},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(CliInput, CellsThatAreNotPlainNumbers) {
  // NaN in either case of letters counts as a missing value and the note names the column, whereas
  // Inf is read as a number and gets a note of its own. Neither turns the column into text. A cell
  // such as 3l, a three followed by a letter, does: t becomes a class variable, no row is dropped,
  // and the message points to the one cell responsible.
  const Case cases[] = {
      {"NaN is missing",
       baseData({{1, "1,2,NaN,3,0.7,2,2,5"}, {4, "2,2,nan,4,0.4,1,3,5"}}),
       kPoisson,
       0,
       {"2 rows not used: missing values (x) (lines 3, 6)."}},
      {"Inf is a number the fit cannot use",
       baseData({{5, "2,3,Inf,2,1.4,2,1,5"}, {7, "3,2,-inf,5,0.9,1,1,5"}}),
       kPoisson,
       0,
       {"2 rows not used: infinite values (lines 7, 9)."}},
      {"a typo turns a numeric column to text",
       baseData({{8, "3,3l,0.7,2,1.6,1,1,5"}}),
       {"--model", "y ~ t", "--dist", "poisson"},
       0,
       {"The column 't' is read as text (a class variable) although 11 of its 12 cells are "
        "numbers: line 10 holds '3l'."}},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(CliInput, RowsLeftOutAreCountedByReason) {
  const Case cases[] = {
      {
          "negative count",
          baseData({{0, "1,1,0.5,-2,1.2,1,1,5"}, {9, "4,1,0.6,-3,0.3,2,1,5"}}),
          kPoisson,
          0,
          {"2 rows not used: the response 'y' is negative"},
      },
      {"response not positive for gamma",
       baseData({{3, "2,1,0.2,0,0,1,1,5"}}),
       {"--model", "g ~ x", "--dist", "gamma", "--subject", "id"},
       0,
       {"1 row not used: the response 'g' is not greater than 0", "(line 5)"}},
      {"weight not positive",
       baseData({{1, "1,2,1.0,3,0.7,0,2,5"}, {2, "1,3,1.5,1,2.2,-1,1,5"}}),
       {"--model", "y ~ x", "--dist", "poisson", "--weight", "w"},
       0,
       {"2 rows not used: weight 'w' not greater than 0 (lines 3, 4)."}},
      {"frequency below one and fractional",
       baseData({{1, "1,2,1.0,3,0.7,2,0.5,5"},
                 {2, "1,3,1.5,1,2.2,1,-2,5"},
                 {3, "2,1,0.2,0,1.9,1,2.5,5"}}),
       {"--model", "y ~ x", "--dist", "poisson", "--freq", "f"},
       0,
       {"2 rows not used: frequency 'f' below 1 (lines 3, 4).",
        "1 row with a fractional frequency 'f': the whole part is used (line 5)."}},
      {"events above trials and trials not positive",
       baseData({{0, "1,1,0.5,6,1.2,1,1,5"},
                 {1, "1,2,1.0,7,0.7,2,2,5"},
                 {4, "2,2,0.9,8,0.4,1,3,5"},
                 {5, "2,3,1.1,9,1.4,2,1,5"},
                 {6, "3,1,0.4,1,2.8,1,2,0"}}),
       {"--model", "y/n ~ x", "--subject", "id"},
       0,
       {"5 rows not used: events 'y' greater than trials 'n' (lines 2, 3, 6, ...).",
        "1 row not used: trials 'n' not greater than 0 (line 8)."}},
      {"missing values summarised",
       baseData({{1, "1,2,,3,0.7,2,2,5"}, {2, "1,3,1.5,NA,2.2,1,1,5"}}),
       kPoisson,
       0,
       {"2 rows not used: missing values (y, x) (lines 3, 4)."}},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(CliInput, RowNotesReachStandardErrorInCsvMode) {
  // Only the first row has a negative count, so the note must use the singular "1 row".
  const fs::path path = scratch("csv_mode.csv", baseData({{0, "1,1,0.5,-2,1.2,1,1,5"}}));
  const fs::path out = testing::scratchDir("cli_input_test") / "csv_out";
  std::vector<std::string> args = {
      "fit", path.string(), "--format", "csv", "--output", out.string()};
  // The model arguments come after the format and output options here; the order of options does
  // not matter to the program.
  args.insert(args.end(), kPoisson.begin(), kPoisson.end());
  const Result result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  // In CSV mode the tables go to files, so standard error is where the reader can see the note,
  // here with a NOTE: prefix.
  EXPECT_NE(result.err.find("NOTE: 1 row not used: the response 'y' is negative"),
            std::string::npos)
      << result.err;
}

TEST(CliInput, FitsThatCannotBeTrustedOrRun) {
  std::string oneSubject = "id,x,y\n";
  for (int i = 0; i < 8; ++i) {
    // The id is always 1, x is i, and y runs through 0, 2, 4, 1, 3, 0, 2, 4. The data is thus an
    // ordinary count response whose only peculiarity is the single cluster.
    oneSubject += "1," + std::to_string(i) + "," + std::to_string((i * 7) % 5) + "\n";
  }
  // Doubtful fits end with 0 and a warning, impossible ones with 1, and requests that contradict
  // the model with 2. The intercept counts as a parameter: y ~ x + g + w + t has 5 against 4
  // clusters, and y ~ x + z has 3 against 3 rows, which leaves nothing to estimate the error from.
  // For the same reason y ~ x takes exactly two starting values. A repeated --subject is refused,
  // and the message shows the comma form that crosses two columns.
  const Case cases[] = {
      {"one cluster",
       oneSubject,
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id"},
       0,
       {"There is only one cluster: the empirical standard errors cannot be estimated"}},
      {"fewer clusters than parameters",
       baseData(),
       {"--model", "y ~ x + g + w + t", "--dist", "poisson", "--subject", "id"},
       0,
       {"The 4 clusters are fewer than the 5 estimable parameters"}},
      {"one usable row",
       "id,x,y\n1,1,2\n1,2,\n2,3,\n",
       {"--model", "y ~ x"},
       1,
       {"only one usable observation", "2 rows not used: missing values (y) (lines 3, 4)."}},
      {"no more rows than parameters",
       "id,x,z,y\n1,1,5,2\n1,2,3,4\n2,3,2,1\n",
       {"--model", "y ~ x + z"},
       1,
       {"3 usable observations are not more than the 3 estimable parameters"}},
      {"too many starting values",
       baseData(),
       {"--model", "y ~ x", "--init", "1,2,3"},
       2,
       {"--init 1,2,3", "gives 3 values; the model has 2 parameters"}},
      {"too few starting values",
       baseData(),
       {"--model", "y ~ x", "--init", "1"},
       2,
       {"--init 1", "gives 1 value; the model has 2 parameters"}},
      {"subject given twice",
       baseData(),
       {"--model", "y ~ x", "--subject", "id", "--subject", "t"},
       2,
       {"--subject", "given 2 times", "--subject center,id"}},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(CliInput, EngineMessagesGetTheConcreteCase) {
  // Subjects 1 and 2 in each of two centers: id alone repeats its times.
  std::string centers = "center,id,t,x,y\n";
  const char* const centerRows[] = {
      "A,1,1,0.5,2",
      "A,1,2,1.0,3",
      "A,2,1,0.2,0",
      "A,2,2,0.9,4",
      "B,1,1,0.4,1",
      "B,1,2,1.3,5",
      "B,2,1,0.6,3",
      "B,2,2,1.2,1",
  };
  for (const char* row : centerRows) centers += std::string(row) + "\n";
  // Group a has only events, group b both outcomes.
  std::string separated = "id,grp,x,y\n";
  for (int i = 0; i < 12; ++i) {
    // Rows 0 to 5 are group a and have y = 1 throughout. Rows 6 to 11 are group b and alternate
    // between 0 and 1, so only the level a separates the response. Subjects have three rows each.
    separated += std::to_string(i / 3) + "," + (i < 6 ? "a" : "b") + "," + std::to_string(i % 4) +
                 "," + (i < 6 ? "1" : std::to_string(i % 2)) + "\n";
  }
  // Large enough that intake gives its passed cells back (whole 2 MB pages of a column): the
  // hint must still find the value.
  std::string large = "id,x,y\n";
  for (int i = 0; i < 400000; ++i) {
    large += std::to_string(i / 4) + "," + (i == 300000 ? "1e308" : std::to_string(i % 10)) + "," +
             std::to_string(i % 3) + "\n";
  }
  std::string binary = "id,x,y\n";
  for (int i = 0; i < 12; ++i) {
    // Adding i / 4 shifts the alternation every four rows, giving 0,1,0,1 then 1,0,1,0 then
    // 0,1,0,1. That is six of each level without separation, so this fit succeeds.
    binary += std::to_string(i / 3) + "," + std::to_string((i * 5) % 7) + "," +
              std::to_string((i * 3 + i / 4) % 2) + "\n";
  }
  // The first five requests pass the option checks and fail in the fit, so they end with 1 and not
  // 2, and the hint must name the subject, group or line at fault. The value typed as 1e308 is
  // expected as 1e+308, the number printed again and not the cell's text. The last case succeeds,
  // and its mention is found through the table footnotes.
  const Case cases[] = {
      {"within not unique",
       centers,
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id", "--within", "t"},
       1,
       {"The within effect should be unique.",
        "The subject id = '1' has t = '1' twice (lines 2 and 6)",
        "cross them: --subject center,id"}},
      {"separated binary response",
       separated,
       {"--model", "y ~ grp + x", "--dist", "binary", "--event", "1", "--subject", "id"},
       1,
       {"The effect grp separates the response: every usable row with grp = 'a' has y = '1'"}},
      {"link that does not suit the distribution",
       baseData(),
       {"--model", "y ~ x", "--dist", "poisson", "--link", "logit", "--subject", "id"},
       1,
       {"The link keeps the mean between 0 and 1, which does not suit a poisson response"}},
      {"overflowing value",
       baseData({{4, "2,2,1e308,4,0.4,1,3,5"}}),
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id"},
       1,
       {"The value 1e+308 of x on line 6 is too large to compute with"}},
      {"overflowing value in a large file",
       large,
       {"--model", "y ~ x", "--dist", "poisson", "--subject", "id"},
       1,
       {"The value 1e+308 of x on line 300002 is too large to compute with"}},
      {"modelled level of a binary response",
       binary,
       {"--model", "y ~ x", "--dist", "binary", "--subject", "id"},
       0,
       {"Modeling P(y = '0'); use --event 1 or --descending to model y = '1'."}},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(CliInput, ClustersCountOnlySubjectsWithAUsableRow) {
  // Subject 4's counts are all negative: three subjects have usable rows.
  const std::string data = baseData(
      {{9, "4,1,0.6,-3,0.3,2,1,5"}, {10, "4,2,1.2,-1,1.1,1,1,5"}, {11, "4,3,1.9,-6,2.5,1,2,5"}});
  const nlohmann::json out = fitJson({"fit",
                                      scratch("three_subjects.csv", data).string(),
                                      "--model",
                                      "y ~ x",
                                      "--dist",
                                      "poisson",
                                      "--subject",
                                      "id",
                                      "--within",
                                      "t",
                                      "--corr",
                                      "unstr",
                                      "--format",
                                      "json"});
  ASSERT_TRUE(out.is_object());
  // Counting subjects straight from the file would give 4 here, because subject 4 is still present
  // in the data.
  EXPECT_EQ(describedValue(out, "Number of Clusters"), "3");
  EXPECT_EQ(describedValue(out, "Minimum Cluster Size"), "3");
  // The matrix has one row for each of the three values of t, not one for each subject.
  EXPECT_EQ(describedValue(out, "Correlation Matrix Dimension"), "3");
}

// One expected row of the estimate tables. The name is a plain pointer that owns nothing, so the
// text it points to must outlive the record.
struct Reference {
  const char* parameter;
  double estimate;
  // Taken from the robust variance of the reference fit; modelSe comes from its naive variance.
  double empiricalSe;
  double modelSe;
};

// Estimates within 1e-6 of max(|estimate|, its standard error), standard errors within 1e-5
// relative: the tolerances of the reference fixtures.
void expectEstimates(const nlohmann::json& run, const std::vector<Reference>& expected) {
  // The estimate and its empirical standard error are read from the first table, and the
  // model-based standard error from the second, which must list the parameters in the same order.
  const nlohmann::json* empirical = findTable(run, "GEEEmpPEst");
  const nlohmann::json* model = findTable(run, "GEEModPEst");
  ASSERT_NE(empirical, nullptr);
  ASSERT_NE(model, nullptr);
  // Asserted before the loop, because the rows are read by index and a missing row could not be
  // compared.
  ASSERT_EQ(empirical->at("rows").size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Reference& e = expected[i];
    SCOPED_TRACE(e.parameter);
    const nlohmann::json& row = empirical->at("rows")[i];
    EXPECT_EQ(row.at("Parm").get<std::string>(), e.parameter);
    // Taking the larger of the two keeps the tolerance sensible when an estimate is close to zero.
    // An intercept of 18.79 may differ by about 1.9e-5 and a coefficient of 0.10 by about 1.0e-7.
    EXPECT_NEAR(row.at("Estimate").get<double>(),
                e.estimate,
                1e-6 * std::max(std::fabs(e.estimate), e.empiricalSe));
    EXPECT_NEAR(row.at("StdErr").get<double>(), e.empiricalSe, 1e-5 * e.empiricalSe);
    EXPECT_NEAR(model->at("rows")[i].at("StdErr").get<double>(), e.modelSe, 1e-5 * e.modelSe);
  }
}

// Reference numbers from R 4.2 package gee 4.13 (Debian r-cran-gee), rows ordered by Pig and
// Time, corstr = "exchangeable", tol = 1e-12, maxiter = 200:
//   gee(Weight ~ Time + I(Time^2), id = Pig, data = dietox, ...)
// coef(), sqrt(diag(robust.variance)), sqrt(diag(naive.variance)) printed to 17 digits.
TEST(CliInput, SquaredTermAgreesWithRGee) {
  // The third name is left blank because it depends on how the term is written; the loop fills it
  // in on a copy.
  const std::vector<Reference> expected = {
      {"Intercept", 18.79283305161368389, 0.47199022513029659, 0.841514987447982032},
      {"Time", 5.62428068520665647, 0.19138656170483959, 0.137793934167351473},
      {"", 0.10165366937771303, 0.01312145984550111, 0.010343321609381517},
  };
  // I(Time^2) and Time:Time are the same column under two names.
  for (const std::string term : {"I(Time^2)", "Time:Time"}) {
    SCOPED_TRACE(term);
    // The strict convergence limit and the 200 iterations leave the fit much closer to its
    // solution than the tolerances in expectEstimates, so a difference points to the method and
    // not to stopping early.
    const nlohmann::json out = fitJson({"fit",
                                        std::string(kFixtureData) + "/dietox.csv",
                                        "--model",
                                        "Weight ~ Time + " + term,
                                        "--subject",
                                        "Pig",
                                        "--corr",
                                        "exch",
                                        "--converge",
                                        "1e-10",
                                        "--max-iter",
                                        "200",
                                        "--format",
                                        "json"});
    ASSERT_TRUE(out.is_object());
    std::vector<Reference> named = expected;
    // The pointer is valid as long as term is, and both term and the copied list live until the
    // end of this pass through the loop.
    named[2].parameter = term.c_str();
    expectEstimates(out, named);
    // A relative tolerance of 1e-5, which is about 0.0005 here. If the Scale row were missing,
    // stod would throw and fail the test.
    EXPECT_NEAR(std::stod(describedValue(out, "Scale")), 50.264307277566715, 1e-5 * 50.26);
  }
}

// Feed is missing at Time 1 for every pig, so the rows with a response have the 11 times 2 to
// 12. R gee 4.13 on those rows (same settings as above):
//   gee(Feed ~ Time, id = Pig, data = dietox[!is.na(dietox$Feed), ], corstr = "exchangeable")
// 72 clusters of 10 or 11 rows; exchangeable correlation 0.52436779878899686.
TEST(CliInput, WithinLevelsComeFromTheRowsWithAResponse) {
  const std::vector<Reference> expected = {
      {"Intercept", -32.751443429588178, 0.79977158598877307, 1.34805647651517857},
      {"Time", 16.257985910766084, 0.23868693416274583, 0.10085276201965254},
  };
  // Both structures must find the same clusters and levels. The reference numbers were made with
  // an exchangeable correlation, so only that pass compares estimates.
  for (const char* corr : {"exch", "unstr"}) {
    SCOPED_TRACE(corr);
    const nlohmann::json out = fitJson({"fit",
                                        std::string(kFixtureData) + "/dietox.csv",
                                        "--model",
                                        "Feed ~ Time",
                                        "--subject",
                                        "Pig",
                                        "--within",
                                        "Time",
                                        "--corr",
                                        corr,
                                        "--converge",
                                        "1e-10",
                                        "--max-iter",
                                        "200",
                                        "--format",
                                        "json"});
    ASSERT_TRUE(out.is_object());
    // Time has 12 values in the file, but the first has no Feed for any pig, so a dimension of 12
    // would mean that levels were taken from rows the fit cannot use.
    EXPECT_EQ(describedValue(out, "Correlation Matrix Dimension"), "11");
    EXPECT_EQ(describedValue(out, "Within-Subject Effect"), "Time (11 levels)");
    EXPECT_EQ(describedValue(out, "Number of Clusters"), "72");
    EXPECT_EQ(describedValue(out, "Maximum Cluster Size"), "11");
    // Some pigs have 10 usable rows, so clusters may be smaller than the matrix. They must still
    // count among the 72.
    EXPECT_EQ(describedValue(out, "Minimum Cluster Size"), "10");
    const nlohmann::json* correlation = findTable(out, "WorkingCorrelation");
    ASSERT_NE(correlation, nullptr);
    const nlohmann::json& rows = correlation->at("rows");
    // Asserted because row 0 and the diagonal are read by index below.
    ASSERT_EQ(rows.size(), 11u);
    // Every row and column of the matrix belongs to a time with data: no row of zeros.
    for (size_t i = 0; i < rows.size(); ++i) {
      // Columns are named from Col1, so row i has its diagonal cell in Col(i + 1). A level without
      // data would show 0 there and not 1.
      EXPECT_NEAR(rows[i].at("Col" + std::to_string(i + 1)).get<double>(), 1.0, 1e-12);
    }
    // The conversion to std::string is needed: comparing two const char pointers with == would
    // compare addresses and not the words.
    if (std::string(corr) == "exch") {
      expectEstimates(out, expected);
      EXPECT_NEAR(std::stod(describedValue(out, "Scale")), 167.61582861121531, 1e-5 * 167.6);
      // With an exchangeable structure every pair of times shares one correlation, so a single
      // cell off the diagonal is enough to check it.
      EXPECT_NEAR(rows[0].at("Col2").get<double>(), 0.52436779878899686, 1e-6);
    }
  }
}

}  // namespace
}  // namespace clustfit
