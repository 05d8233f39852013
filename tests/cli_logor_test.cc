// --logor through the whole program over a small binary data set: refused requests exit 2 with
// the option and value named, a singular log odds ratio information ends with the engine's
// message and exit 1 and no estimates shown as if the fit had ended, and each pair design gives
// its components with the pairs they cover.
#include <gtest/gtest.h>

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

testing::ProgramResult run(const std::vector<std::string>& args) {
  return testing::runProgram(
      {kProgram, testing::scratchDir("cli_logor_test").string(), "cli_logor_test", ""}, args);
}

// Forty subjects of three visits (t = a, b, c): a binary y, a covariate x, a row group g that
// varies within subjects, a subject group c, a constant k, a count n and events e of n.
std::string binaryData() {
  std::string data = "id,t,x,g,c,k,y,n,e\n";
  uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 1000;
  };
  for (int id = 1; id <= 40; ++id) {
    const int shared = static_cast<int>(next() % 2);
    for (const char* t : {"a", "b", "c"}) {
      const double x = static_cast<double>(next()) / 500.0 - 1.0;
      const int y = static_cast<int>(next()) < 350 + 300 * shared ? 1 : 0;
      data += std::to_string(id) + "," + t + "," + std::to_string(x) + "," +
              (next() % 2 ? "L" : "R") + "," + (id % 3 == 0 ? "u" : "v") + ",one," +
              std::to_string(y) + ",4," + std::to_string(y * 2) + "\n";
    }
  }
  return data;
}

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

TEST(CliLogor, SingularLogOddsRatioInformationEndsTheFit) {
  // Every pair of rows shares the one level of k: nothing informs "different k".
  const testing::ProgramResult result =
      run(fitArgs({"--subject", "id", "--logor", "group:k", "--format", "json"}));
  EXPECT_EQ(result.status, 1);
  const json output = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(output.is_object()) << result.out << result.err;
  ASSERT_FALSE(output.at("messages").empty());
  EXPECT_EQ(output.at("messages").back().at("symbol"), "CLUSTMSG_ERROR_LOGOR_UPDATE");
  EXPECT_EQ(findTable(output, "GEEEmpPEst"), nullptr);
  EXPECT_EQ(findTable(output, "LogOddsRatios"), nullptr);
}

TEST(CliLogor, EachPairDesignNamesItsComponents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pairs;
  };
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
    ASSERT_EQ(table->at("rows").size(), c.pairs.size());
    for (size_t l = 0; l < c.pairs.size(); ++l) {
      const json& row = table->at("rows").at(l);
      EXPECT_EQ(row.at("Parm"), "Alpha" + std::to_string(l + 1));
      EXPECT_EQ(row.at("Pairs"), c.pairs[l]);
      ASSERT_TRUE(row.at("StdErr").is_number());
      EXPECT_GT(row.at("StdErr").get<double>(), 0.0);
    }
    EXPECT_EQ(findTable(output, "WorkingCorrelation"), nullptr);
  }
}

}  // namespace
}  // namespace clustfit
