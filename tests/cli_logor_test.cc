// --logor through the whole program over a small binary data set: refused requests exit 2 with
// the option and value named, a singular log odds ratio information ends with the engine's
// message and exit 1 and no estimates shown as if the fit had ended, each pair design gives
// its components with the pairs they cover, and a design file of the user's that spells out a
// built-in design gives that design's fit.
#include <gtest/gtest.h>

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
using json = nlohmann::json;

const char* const kProgram = CLUSTFIT_CLI_PATH;

// Passes the scratch directory of the same name that fitArgs and designFile write to, so the name
// "cli_logor_test" has to change in all of them together.
testing::ProgramResult run(const std::vector<std::string>& args) {
  return testing::runProgram(
      {kProgram, testing::scratchDir("cli_logor_test").string(), "cli_logor_test", ""}, args);
}

// Forty subjects of three visits (t = a, b, c): a binary y, a covariate x, a row group g that
// varies within subjects, a subject group c, a constant k, a count n and events e of n.
std::string binaryData() {
  std::string data = "id,t,x,g,c,k,y,n,e\n";
  // The seed is fixed and uint32_t wraps on overflow by definition, so the data are the same on
  // each run and platform. The first step gives state 3554416254, whose upper 16 bits are 54236,
  // so the first draw is 236.
  uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 1000;
  };
  for (int id = 1; id <= 40; ++id) {
    // One draw per subject, used for all three of its visits: this is what makes the responses of
    // a subject go together and gives the log odds ratios something to estimate. The first draw,
    // 236, is even, so subject 1 gets 0.
    const int shared = static_cast<int>(next() % 2);
    for (const char* t : {"a", "b", "c"}) {
      // Maps a draw of 0 to 999 onto -1 to 0.998 in steps of 0.002, which the six decimals of
      // std::to_string write without loss.
      const double x = static_cast<double>(next()) / 500.0 - 1.0;
      // The chance of y = 1 is about 0.35 where shared is 0 and 0.65 where it is 1.
      const int y = static_cast<int>(next()) < 350 + 300 * shared ? 1 : 0;
      // The draw for g is the single one in this expression; x and y are drawn in statements
      // before it. The order of draws therefore doesn't hang on the order in which operands are
      // evaluated, and a draw added anywhere changes all the data after it. c depends on id alone,
      // so it is constant within a subject, as cluster:c needs.
      data += std::to_string(id) + "," + t + "," + std::to_string(x) + "," +
              (next() % 2 ? "L" : "R") + "," + (id % 3 == 0 ? "u" : "v") + ",one," +
              std::to_string(y) + ",4," + std::to_string(y * 2) + "\n";
    }
  }
  return data;
}

// Writes the data anew on each call, with identical text, and puts the extra options after the
// basic ones. Model and distribution are fixed here, so a test of another response has to build
// its own arguments.
std::vector<std::string> fitArgs(const std::vector<std::string>& extra) {
  const fs::path path = testing::writeScratch("cli_logor_test", "binary.csv", binaryData());
  std::vector<std::string> args = {"fit", path.string(), "--model", "y ~ x", "--dist", "binary"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CliLogor, RefusedRequestsNameTheOptionAndValue) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Looked for as a part of standard error, not as the whole message.
    std::string mention;
  };
  const std::vector<Case> cases = {
      {"with --corr", {"--subject", "id", "--corr", "exch", "--logor", "exch"}, "--logor exch"},
      {"without a subject", {"--logor", "exch"}, "needs --subject"},
      {"unknown kind", {"--subject", "id", "--logor", "banded"}, "--logor banded"},
      {"unknown variable", {"--subject", "id", "--logor", "group:zz"}, "\"zz\""},
      {"kind without its variable", {"--subject", "id", "--logor", "group"}, "group:VAR"},
      {"cluster group varying in a subject",
       {"--subject", "id", "--logor", "cluster:g"},
       "g must be constant within each subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProgramResult result = run(fitArgs(c.args));
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.mention), std::string::npos) << result.err;
  }
  // A response that is not binary: counts and events/trials.
  const fs::path path = testing::writeScratch("cli_logor_test", "binary.csv", binaryData());
  // These requests bring their own --model and --dist, which fitArgs would already have set to y ~
  // x and binary. The columns n and e exist in the data for this: n is 4 on each row and e is 0 or
  // 2.
  for (const std::vector<std::string>& model :
       {std::vector<std::string>{"--model", "n ~ x", "--dist", "poisson"},
        std::vector<std::string>{"--model", "e/n ~ x", "--dist", "binomial"}}) {
    std::vector<std::string> args = {"fit", path.string()};
    args.insert(args.end(), model.begin(), model.end());
    args.insert(args.end(), {"--subject", "id", "--logor", "exch"});
    const testing::ProgramResult result = run(args);
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_NE(result.err.find("need a binary response"), std::string::npos) << result.err;
  }
}

// With k constant, the component for "different k" has no pairs, so its row and column of the
// information are zero and the matrix can't be inverted.
TEST(CliLogor, SingularLogOddsRatioInformationEndsTheFit) {
  // Every pair of rows shares the one level of k: nothing informs "different k".
  const testing::ProgramResult result =
      run(fitArgs({"--subject", "id", "--logor", "group:k", "--format", "json"}));
  // The request itself is valid and fails during the fit, hence 1 and not the 2 of a refused
  // request.
  EXPECT_EQ(result.status, 1);
  // Without exceptions, text that isn't JSON parses to a discarded value, which is no object; the
  // check below then fails and shows what the program printed.
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(output.is_object()) << result.out << result.err;
  // back() on an empty array is undefined, so this check has to stop the test first.
  ASSERT_FALSE(output.at("messages").empty());
  EXPECT_EQ(output.at("messages").back().at("symbol"), "CLUSTMSG_ERROR_LOGOR_UPDATE");
  EXPECT_EQ(findTable(output, "GEEEmpPEst"), nullptr);
  EXPECT_EQ(findTable(output, "LogOddsRatios"), nullptr);
}

// An odds ratio that overflows (eta = 1e4) or vanishes (the two failures of a pair lose all
// their probability) ends the fit with the engine's message; nothing is printed as a result.
TEST(CliLogor, OddsRatiosOutOfRangeEndTheFit) {
  // The value is the design entry of the pair 1,2 alone; the pairs 1,3 and 2,3 keep 1. A parameter
  // of 0.001 would already make that pair's log odds ratio 1000 or -1000, while exp overflows a
  // double a little above 709.
  for (const char* value : {"1e6", "-1e6"}) {
    SCOPED_TRACE(value);
    const std::string file =
        testing::writeScratch("cli_logor_test",
                              "extreme.csv",
                              std::string("a,b,z\n1,2,") + value + "\n1,3,1\n2,3,1\n")
            .string();
    const testing::ProgramResult result =
        run(fitArgs({"--subject", "id", "--logor", "matrix:" + file, "--format", "json"}));
    EXPECT_EQ(result.status, 1);
    const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(output.is_object()) << result.out << result.err;
    ASSERT_FALSE(output.at("messages").empty());
    const std::string symbol = output.at("messages").back().at("symbol");
    // Either of the two messages is accepted, as both report a log odds ratio step that couldn't
    // be completed.
    EXPECT_TRUE(symbol == "CLUSTMSG_ERROR_LOGOR_UPDATE" ||
                symbol == "CLUSTMSG_ERROR_LOGOR_ZERODENO")
        << symbol;
    EXPECT_EQ(findTable(output, "GEEEmpPEst"), nullptr);
    EXPECT_EQ(findTable(output, "LogOddsRatios"), nullptr);
  }
}

TEST(CliLogor, EachPairDesignNamesItsComponents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pairs;
  };
  // The order of the labels is part of what is tested: label l must stand in the row Alpha(l+1).
  // Three visits make three position pairs, and the two levels of g make three level pairs, the
  // equal ones first.
  const std::vector<Case> cases = {
      {{"--logor", "exch"}, {"all pairs"}},
      {{"--logor", "group:g"}, {"same g", "different g"}},
      {{"--logor", "grouppair:g"}, {"g L with L", "g R with R", "g L with R"}},
      {{"--within", "t", "--logor", "positions"},
       {"positions a and b", "positions a and c", "positions b and c"}},
      {{"--logor", "cluster:c"}, {"c = u", "c = v"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"--subject", "id", "--format", "json"};
    extra.insert(extra.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const testing::ProgramResult result = run(fitArgs(extra));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const json output = json::parse(result.out);
    const json* table = findTable(output, "LogOddsRatios");
    ASSERT_NE(table, nullptr);
    // Checked before the loop, as at(l) throws past the last row.
    ASSERT_EQ(table->at("rows").size(), c.pairs.size());
    for (size_t l = 0; l < c.pairs.size(); ++l) {
      const json& row = table->at("rows").at(l);
      EXPECT_EQ(row.at("Parm"), "Alpha" + std::to_string(l + 1));
      EXPECT_EQ(row.at("Pairs"), c.pairs[l]);
      // get<double>() throws on a cell that is null or text, so the type is checked first.
      ASSERT_TRUE(row.at("StdErr").is_number());
      EXPECT_GT(row.at("StdErr").get<double>(), 0.0);
    }
    // Log odds ratios stand in place of a working correlation here, so no such table may appear.
    EXPECT_EQ(findTable(output, "WorkingCorrelation"), nullptr);
  }
}

// The numbers of every row of `name` (estimates, standard errors, limits, Z, p).
std::vector<double> tableNumbers(const json& output, const char* name) {
  std::vector<double> numbers;
  const json* table = findTable(output, name);
  // A missing table gives an empty list, which callers have to tell apart from agreement.
  if (table == nullptr) return numbers;
  for (const json& row : table->at("rows")) {
    // items() goes through the columns in key order, so the numbers of two outputs with the same
    // columns line up by index.
    for (const auto& [column, value] : row.items()) {
      // Text cells are passed over, which lets the tables of a built-in and a user design be
      // compared although their Pairs labels differ.
      if (value.is_number()) numbers.push_back(value.get<double>());
    }
  }
  return numbers;
}

std::string designFile(const char* name, const std::string& text) {
  return testing::writeScratch("cli_logor_test", name, text).string();
}

// Subjects 3, 6, ... are those of c = u (binaryData).
std::string clusterPairsText() {
  std::string text = "id,first,second,zu,zv\n";
  // Subjects run backwards, the pairs are shuffled and one is written as 3,1, so the fit comes out
  // right only if rows are matched by subject and positions and not by their place in the file.
  for (int id = 40; id >= 1; --id) {
    // Has to follow the same rule as c in binaryData: subject 3 gets 1,0 and counts for zu,
    // subject 4 gets 0,1 and counts for zv.
    const std::string z = id % 3 == 0 ? ",1,0\n" : ",0,1\n";
    for (const char* pair : {"2,3", "1,2", "3,1"}) text += std::to_string(id) + "," + pair + z;
  }
  return text;
}

TEST(CliLogor, UserDesignsGiveTheFitsOfTheDesignsTheySpellOut) {
  struct Case {
    const char* name;
    std::vector<std::string> builtIn;
    std::vector<std::string> user;
    std::vector<std::string> pairs;
  };
  const std::string common = designFile("common.csv", "a,b,all\n2,3,1\n1,3,1\n1,2,1\n");
  // With --within t the pairs are named by the levels of t instead of by position numbers. The row
  // c,b has its 1 under bc, and the columns stand in the order of the built-in positions design,
  // so that the parameters correspond one to one.
  const std::string positions =
      designFile("positions.csv", "t1,t2,ab,ac,bc\nc,b,0,0,1\na,b,1,0,0\nc,a,0,1,0\n");
  const std::string clusters = designFile("clusters.csv", clusterPairsText());
  const std::vector<Case> cases = {
      {"matrix of one ratio",
       {"--logor", "exch"},
       {"--logor", "matrix:" + common},
       {"design column all"}},
      {"matrix by position pair",
       {"--within", "t", "--logor", "positions"},
       {"--within", "t", "--logor", "matrix:" + positions},
       {"design column ab", "design column ac", "design column bc"}},
      {"pairs by cluster group",
       {"--logor", "cluster:c"},
       {"--logor", "pairs:" + clusters},
       {"design column zu", "design column zv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "2"}) {
      // The tight convergence limit keeps leftover iteration error from showing in a comparison to
      // 1e-10.
      const std::vector<std::string> shared = {
          "--subject", "id", "--format", "json", "--threads", threads, "--converge", "1e-10"};
      std::vector<std::string> builtInArgs = shared;
      builtInArgs.insert(builtInArgs.end(), c.builtIn.begin(), c.builtIn.end());
      std::vector<std::string> userArgs = shared;
      userArgs.insert(userArgs.end(), c.user.begin(), c.user.end());
      const testing::ProgramResult builtIn = run(fitArgs(builtInArgs));
      const testing::ProgramResult user = run(fitArgs(userArgs));
      ASSERT_EQ(builtIn.status, 0) << builtIn.out << builtIn.err;
      ASSERT_EQ(user.status, 0) << user.out << user.err;
      const json expected = json::parse(builtIn.out);
      const json actual = json::parse(user.out);
      for (const char* table : {"GEEEmpPEst", "GEEModPEst", "LogOddsRatios"}) {
        SCOPED_TRACE(table);
        const std::vector<double> want = tableNumbers(expected, table);
        const std::vector<double> got = tableNumbers(actual, table);
        // Without this, a table missing from both outputs would compare as two equal empty lists.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        for (size_t j = 0; j < want.size(); ++j) {
          // The tolerance is relative above 1 and absolute below: 2.5 may differ by 2.5e-10, 0.003
          // by 1e-10.
          EXPECT_NEAR(got[j], want[j], 1e-10 * std::fmax(std::fabs(want[j]), 1.0)) << j;
        }
      }
      // Not null here: the loop above has already found numbers in this table of the user's fit.
      const json* table = findTable(actual, "LogOddsRatios");
      ASSERT_EQ(table->at("rows").size(), c.pairs.size());
      for (size_t l = 0; l < c.pairs.size(); ++l) {
        EXPECT_EQ(table->at("rows").at(l).at("Pairs"), c.pairs[l]);
      }
    }
  }
}

TEST(CliLogor, BadDesignFilesNameTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string kind;  // matrix or pairs
    std::string mention;
  };
  const std::vector<Case> cases = {
      {"missing pair", "a,b,z\n1,2,1\n1,3,1\n", "matrix", "positions 2 and 3 is missing"},
      {"repeated pair",
       "a,b,z\n1,2,1\n2,1,1\n1,3,1\n2,3,1\n",
       "matrix",
       "positions 1 and 2 repeat line 2"},
      {"pair of a position with itself", "a,b,z\n1,1,1\n", "matrix", "not 1 with itself"},
      {"wrong column count", "a,b,z\n1,2,1\n1,3\n2,3,1\n", "matrix", "fields"},
      {"no design column", "a,b\n1,2\n", "matrix", "at least one design column"},
      {"design value not a number",
       "a,b,z\n1,2,x\n1,3,1\n2,3,1\n",
       "matrix",
       "design column z needs a finite number"},
      {"positions past the clusters'",
       "a,b,z\n1,2,1\n1,3,1\n2,3,1\n1,4,1\n2,4,1\n3,4,1\n",
       "matrix",
       "names 4 positions, the clusters have 3"},
      {"pairs without the subject columns",
       "a,b,z\n1,2,1\n",
       "pairs",
       "the first columns must be the --subject variables (id)"},
      {"pairs missing a subject",
       "id,a,b,z\n1,1,2,1\n1,1,3,1\n1,2,3,1\n",
       "pairs",
       "no design rows for subject 2"},
      {"pairs missing a pair of a subject",
       "id,a,b,z\n1,1,2,1\n1,2,3,1\n",
       "pairs",
       "positions 1 and 3 for subject 1 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = designFile("bad.csv", c.text);
    const testing::ProgramResult result =
        run(fitArgs({"--subject", "id", "--logor", c.kind + ":" + file}));
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    // The message has to name the option and the kind as well as the problem.
    EXPECT_NE(result.err.find("--logor " + c.kind + ":"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.mention), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace clustfit
