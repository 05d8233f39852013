/*
 * Checks how a typed command line becomes a FitRequest and then the engine's options record,
 * without running a fit. Most tests start from argsFor, set a few options as text, and pass
 * through buildRequest over a small table parsed from memory; two go on to makeFitOptions and
 * compare the record field by field. Thread counts, memory sizes and correlation files are tested
 * through their own parsers, with one table of cases each. The correlation test is the only one
 * that writes to disk.
 */
#include "cli/request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// y numeric, b two text levels, m three, e/n events and trials, s a subject, z a 0/1 number.
constexpr const char* kData =
    "y,x,b,m,e,n,s,z\n"
    "1.5,1,no,lo,1,3,1,0\n"
    "2.5,2,yes,mid,2,3,1,1\n"
    "0.5,3,no,hi,0,3,2,1\n"
    "3.5,4,yes,lo,3,3,2,0\n";

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failed parse is therefore recorded and the table is still handed
// back.
CsvTable dataTable() {
  CsvTable table;
  EXPECT_TRUE(parseCsvText(kData, "d.csv", CsvOptions{}, &table).ok());
  return table;
}

// Runs buildRequest and returns the request even after a failure, with the status message in the
// test output. The table is local and gone by the time the caller reads the request. `threads`
// goes straight in as an already resolved count, so resolveThreadCount plays no part here.
FitRequest checked(const RequestArgs& args, int32_t threads = 3) {
  const CsvTable table = dataTable();
  FitRequest request;
  const InputStatus status = buildRequest(table, args, threads, &request);
  EXPECT_TRUE(status.ok()) << status.message();
  return request;
}

// The path is only a name here: the table is passed to buildRequest separately, so no file called
// d.csv has to exist.
RequestArgs argsFor(const char* model) {
  RequestArgs args;
  args.dataPath = "d.csv";
  args.model = model;
  return args;
}

TEST(Request, DistributionLinkAndCorrelationDefaults) {
  // The expected codes are written as plain numbers rather than CLUSTFIT_* constants, so
  // renumbering a constant fails this test instead of passing unnoticed.
  struct Case {
    const char* model;
    const char* dist;
    const char* link;
    const char* subject;
    const char* corr;
    const char* distributionName;
    int32_t distribution;
    int32_t linkCode;
    int32_t corrType;
    int32_t corrParam;
    bool responseIsClass;
  };
  // An empty string means the option was not given. The response then picks the distribution: b
  // has two text levels and gives binary, m has three and gives multinomial, e/n gives binomial
  // with the same code 2 as binary. The number z counts as a class response only through --dist
  // binary or C(). A subject without --corr changes the correlation from 7 to 2 for y, but it
  // stays 7 for the multinomial m. ar1 sets the parameter to 1, and mdep:2 sets it to 2.
  const Case cases[] = {
      {"y ~ x", "", "", "", "", "normal", 0, 1, 7, 0, false},
      {"b ~ x", "", "", "", "", "binary", 2, 2, 7, 0, true},
      {"m ~ x", "", "", "", "", "multinomial", 10, 2, 7, 0, true},
      {"m ~ x", "", "glogit", "s", "", "multinomial", 10, 10, 7, 0, true},
      {"e/n ~ x", "", "", "", "", "binomial", 2, 2, 7, 0, false},
      {"z ~ x", "binary", "", "", "", "binary", 2, 2, 7, 0, true},
      {"C(z) ~ x", "", "", "", "", "binary", 2, 2, 7, 0, true},
      {"y ~ x", "poisson", "", "", "", "poisson", 1, 4, 7, 0, false},
      {"y ~ x", "gamma", "", "", "", "gamma", 4, 7, 7, 0, false},
      {"y ~ x", "igaussian", "", "", "", "igaussian", 5, 8, 7, 0, false},
      {"y ~ x", "negbin", "", "", "", "negbin", 6, 4, 7, 0, false},
      {"m ~ x", "", "probit", "", "", "multinomial", 10, 3, 7, 0, true},
      {"b ~ x", "", "cloglog", "", "", "binary", 2, 5, 7, 0, true},
      {"y ~ x", "", "", "s", "", "normal", 0, 1, 2, 0, false},
      {"y ~ x", "", "", "s", "ind", "normal", 0, 1, 7, 0, false},
      {"y ~ x", "", "", "s", "ar1", "normal", 0, 1, 4, 1, false},
      {"y ~ x", "", "", "s", "unstr", "normal", 0, 1, 3, 0, false},
      {"y ~ x", "", "", "s", "mdep:2", "normal", 0, 1, 6, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.dist + " " + c.link + " " + c.corr);
    RequestArgs args = argsFor(c.model);
    args.dist = c.dist;
    args.link = c.link;
    // Without a subject the list must stay empty; an empty string put into it would be an entry,
    // not an absent option.
    if (*c.subject != 0) args.subjectLists = {c.subject};
    args.corr = c.corr;
    const FitRequest request = checked(args);
    EXPECT_EQ(request.distributionName, c.distributionName);
    EXPECT_EQ(request.distribution, c.distribution);
    EXPECT_EQ(request.link, c.linkCode);
    EXPECT_EQ(request.corrType, c.corrType);
    EXPECT_EQ(request.corrParam, c.corrParam);
    EXPECT_EQ(request.responseIsClass, c.responseIsClass);
  }
}

TEST(Request, NumericDefaultsAndTheOptionsRecord) {
  const FitRequest request = checked(argsFor("y ~ x"), /*threads=*/3);
  EXPECT_EQ(request.alpha, 0.05);
  EXPECT_EQ(request.maxIterations, 50);
  EXPECT_EQ(request.convergence, 1e-4);
  EXPECT_EQ(request.singular, 1e-7);
  EXPECT_EQ(request.meanEpsilon, 1e-12);
  EXPECT_EQ(request.threads, 3);
  // The count of 3 came in as an argument and args.threads is absent, so the request has a thread
  // count without being marked as given one.
  EXPECT_FALSE(request.threadsGiven);
  EXPECT_FALSE(request.scale.has_value());
  EXPECT_FALSE(request.memoryBytes.has_value());
  EXPECT_EQ(request.format, OutputFormat::kText);

  CfDataProvider provider{};
  const FitOptions options = makeFitOptions(request, &provider);
  EXPECT_EQ(options.threads, 3);
  EXPECT_EQ(options.viewCount, 1);
  EXPECT_EQ(options.alpha, 0.05);
  // An absent --scale shows up as -1 together with fixedScale 0; the value counts as a fixed scale
  // only when the flag is 1, as in the next test.
  EXPECT_EQ(options.scaleValue, -1.0);
  EXPECT_EQ(options.fixedScale, 0);
  EXPECT_EQ(options.singular, 1e-7);
  EXPECT_EQ(options.penalty, 0.0);
  EXPECT_EQ(options.noIntercept, 0);
  EXPECT_EQ(options.eventsTrials, 0);
  EXPECT_EQ(options.repeated, 0);
  EXPECT_EQ(options.withinEffect, 0);
  EXPECT_EQ(options.missModel, 0);
  EXPECT_EQ(options.classNameLimit, kClassNameLimit);
  EXPECT_EQ(options.distribution, 0);
  EXPECT_EQ(options.link, 1);
  EXPECT_EQ(options.corrType, CLUSTFIT_CORR_INDEPENDENT);
  EXPECT_EQ(options.maxIterations, 50);
  EXPECT_EQ(options.convergence, 1e-4);
  EXPECT_EQ(options.meanEpsilon, 1e-12);
  EXPECT_EQ(options.initialCount, 0);
  EXPECT_EQ(options.initialInterceptGiven, 0);
  EXPECT_EQ(options.userCorrCount, 0);
  EXPECT_EQ(options.optimizerSettings.integers[0], 200);
  EXPECT_EQ(options.optimizerSettings.integers[1], 30);
  for (const double real : options.optimizerSettings.reals) EXPECT_TRUE(isMissing(real));
  EXPECT_EQ(options.dataProvider, &provider);
}

TEST(Request, GivenOptionsReachTheOptionsRecord) {
  RequestArgs args = argsFor("e/n ~ x");
  args.subjectLists = {"s"};
  args.within = "x";
  args.alpha = "0.1";
  args.maxIter = "7";
  args.converge = "1e-6";
  args.singular = "1e-9";
  args.scale = "2";
  // The space after the comma is accepted, and the two values match an intercept plus the single
  // column of x.
  args.init = "0.5, -2";
  args.threads = "2";
  args.memory = "3M";
  const FitRequest request = checked(args, /*threads=*/2);
  EXPECT_TRUE(request.threadsGiven);
  // 3M is 3 * 1024 * 1024 = 3145728 bytes.
  EXPECT_EQ(request.memoryBytes, int64_t{3} << 20);
  const FitOptions options = makeFitOptions(request, nullptr);
  EXPECT_EQ(options.threads, 2);
  EXPECT_EQ(options.alpha, 0.1);
  EXPECT_EQ(options.maxIterations, 7);
  EXPECT_EQ(options.convergence, 1e-6);
  EXPECT_EQ(options.singular, 1e-9);
  EXPECT_EQ(options.fixedScale, 1);
  EXPECT_EQ(options.scaleValue, 2.0);
  EXPECT_EQ(options.eventsTrials, 1);
  EXPECT_EQ(options.repeated, 1);
  EXPECT_EQ(options.withinEffect, 1);
  EXPECT_EQ(options.corrType, CLUSTFIT_CORR_EXCHANGEABLE);
  // With an intercept the first value starts the intercept, the rest the other columns.
  EXPECT_EQ(options.initialInterceptGiven, 1);
  EXPECT_EQ(options.initialIntercept, 0.5);
  ASSERT_EQ(options.initialCount, 1);
  EXPECT_EQ(options.initialValues[0], -2.0);

  RequestArgs noIntercept = argsFor("y ~ x - 1");
  noIntercept.init = "4";
  // Kept in a named variable because the options record points into the request; a temporary would
  // be destroyed before initialValues is read below.
  const FitRequest without = checked(noIntercept);
  const FitOptions plain = makeFitOptions(without, nullptr);
  EXPECT_EQ(plain.noIntercept, 1);
  EXPECT_EQ(plain.initialInterceptGiven, 0);
  ASSERT_EQ(plain.initialCount, 1);
  EXPECT_EQ(plain.initialValues[0], 4.0);
  EXPECT_TRUE(checkInitialValues(without, 1).ok());
  // This request holds two initial values, 0.5 and -2, and the count passed must include the
  // intercept, so 1 does not match.
  EXPECT_FALSE(checkInitialValues(request, 1).ok());
}

TEST(Request, UsableRowsFollowTheDistribution) {
  CsvTable table;
  ASSERT_TRUE(parseCsvText("y,x\n0,1\n-1,2\n2,3\n0.5,\n", "u.csv", CsvOptions{}, &table).ok());
  struct Case {
    const char* dist;
    std::vector<uint8_t> usable;
  };
  // The last row is out for every distribution because its x is empty, although its response 0.5
  // is positive. The first three rows show the response limits: 0 passes for poisson and negbin
  // but not for gamma and igaussian, and -1 passes only for normal.
  const Case cases[] = {
      {"normal", {1, 1, 1, 0}},
      {"poisson", {1, 0, 1, 0}},
      {"negbin", {1, 0, 1, 0}},
      {"gamma", {0, 0, 1, 0}},
      {"igaussian", {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dist);
    RequestArgs args = argsFor("y ~ x");
    args.dist = c.dist;
    FitRequest request;
    ASSERT_TRUE(buildRequest(table, args, 1, &request).ok());
    EXPECT_EQ(request.usable, c.usable);
  }
}

// --threads may only lower the host's processor count; without it the count is the host's.
TEST(Request, ThreadCountResolvesOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    int64_t processors;
    bool ok;
    int32_t threads;
  };
  // A count above the host's is lowered without an error, so 5 on 2 processors gives 2, but 256 is
  // refused outright even though the host's 4 would have capped it. The host's own count is
  // clamped instead: 0 becomes 1 and 1000 becomes 255.
  const Case cases[] = {
      {"HostCountWithoutTheOption", std::nullopt, 3, true, 3},
      {"OptionBelowTheHost", "2", 3, true, 2},
      {"OptionAboveTheHostIsLowered", "5", 2, true, 2},
      {"NoProcessorsReportedMeansOne", std::nullopt, 0, true, 1},
      {"HostAboveTheByteLimit", std::nullopt, 1000, true, 255},
      {"Zero", "0", 4, false, 0},
      {"AboveTheLimit", "256", 4, false, 0},
      {"NotANumber", "many", 4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestArgs args = argsFor("y ~ x");
    args.threads = c.option;
    // A start value that no case expects, so a success that leaves the output unwritten fails the
    // comparison.
    int32_t threads = -7;
    const InputStatus status = resolveThreadCount(args, c.processors, &threads);
    EXPECT_EQ(status.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(threads, c.threads);
    } else {
      EXPECT_NE(status.message().find("--threads"), std::string::npos);
    }
  }
}

TEST(Request, MemorySizes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t bytes;
  };
  // Suffixes are powers of 1024 in either case, so 64K is 64 * 1024 = 65536. The last text is well
  // formed but its product, about 1.07e20, exceeds the int64_t maximum of about 9.22e18, so it
  // must be refused rather than wrap around.
  const Case cases[] = {
      {"0", true, 0},
      {"512", true, 512},
      {"64K", true, 65536},
      {"3M", true, 3 * 1048576},
      {"2g", true, int64_t{2} << 30},
      {"", false, 0},
      {"-1", false, 0},
      {"1.5M", false, 0},
      {"K", false, 0},
      {"12Q", false, 0},
      {"99999999999G", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t bytes = -7;
    EXPECT_EQ(parseMemorySize(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(Request, FixedCorrelationFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a part of the message, or empty for a valid matrix
  };
  // Text is accepted as labels only in the first row; the word in the second row of "text in a
  // row" is an error. Each bad matrix is built to break one rule: the one with 1.5 is symmetric
  // with a unit diagonal, so only the range check can reject it.
  const Case cases[] = {
      {"valid with labels", "a,b,c\n1,0.5,0.25\n0.5,1,0.5\n0.25,0.5,1\n", ""},
      {"valid, CRLF", "1,0.3\r\n0.3,1\r\n", ""},
      {"not square", "1,0.5\n0.5,1\n0.2,0.2\n", "not square"},
      {"ragged", "1,0.5,0\n0.5,1\n0,0,1\n", "not square"},
      {"text in a row", "1,0.5\n0.5,one\n", "numbers only"},
      {"not symmetric", "1,0.5\n0.4,1\n", "not symmetric"},
      {"diagonal not 1", "1,0.5\n0.5,2\n", "not 1"},
      {"out of range", "1,1.5\n1.5,1\n", "outside [-1, 1]"},
      {"empty", "\n\n", "no matrix rows"},
  };
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "corr_files";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "matrix.csv").string();
    // Binary mode keeps the CRLF case byte for byte on every platform. The temporary stream closes
    // at the end of this statement, so the text is on disk before it is read, and each case
    // replaces the previous file.
    std::ofstream(path, std::ios::binary) << c.text;
    std::vector<double> values;
    const InputStatus status = readCorrelationFile(path, &values);
    if (*c.error == 0) {
      ASSERT_TRUE(status.ok()) << status.message();
      // The valid cases are 3 x 3 and 2 x 2, so 9 or 4 values; a label row counted as data would
      // give another size.
      EXPECT_EQ(values.size() == 9 || values.size() == 4, true);
      EXPECT_EQ(values.front(), 1.0);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
    }
  }
  std::vector<double> values;
  // A file that does not exist must come back as a failed status like any bad matrix.
  EXPECT_FALSE(readCorrelationFile((dir / "absent.csv").string(), &values).ok());
}

}  // namespace
}  // namespace clustfit::cli
