// Alternating logistic regressions through the engine's entry points: 1, 2 and 4 workers (other
// partitions of the clusters, other orders of addition) agree to 1e-10 in beta, alpha and every
// standard error, including data with single-row clusters and clusters missing positions; worker
// files spilled to scratch files give the in-memory digits; and the estimates are those of the
// shared reference cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "hostkernel/host_options.h"
#include "hostkernel/record_extension.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;

// The tests multiply this by max(|value|, 1): a value of 1.9 may differ by 1.9e-10, while a value
// of 0.02 may still differ by the full 1e-10.
constexpr double kThreadAgreement = 1e-10;

struct Case {
  const char* name;
  FixtureRequest request;
  // Reference values of the shared alr cases: the first estimate and alpha.
  double intercept;
  double alpha;
};

std::string dataPath(const char* file) {
  return (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / file).string();
}

// The ohio request leaves `within` empty, which fit turns into withinEffect 0; muscatine names its
// occasion column and runs with withinEffect 1, so both ways of placing rows in a cluster are
// covered.
std::vector<Case> makeCases() {
  FixtureRequest ohio;
  ohio.path = dataPath("ohio.csv");
  ohio.response = "resp";
  ohio.effects = {"age", "smoke", "age*smoke"};
  ohio.distribution = CLUSTFIT_DIST_BINARY;
  ohio.classResponse = true;
  ohio.eventLevel = "1";
  ohio.subject = "id";
  FixtureRequest muscatine;
  muscatine.path = dataPath("muscatine.csv");
  muscatine.response = "obese";
  muscatine.classVariables = {"gender"};
  muscatine.effects = {"gender", "agec", "agec*agec"};
  muscatine.distribution = CLUSTFIT_DIST_BINARY;
  muscatine.classResponse = true;
  muscatine.eventLevel = "yes";
  muscatine.subject = "id";
  muscatine.within = "occasion";
  return {{"ohio", ohio, -1.9001737459967474, 2.040399286766928},
          {"muscatine_single_row_clusters", muscatine, -1.2291770937294193, 2.9322686591824594}};
}

// The list is built once, on the first call, so the references that the tests take to its elements
// stay valid for the whole run.
const std::vector<Case>& cases() {
  static const std::vector<Case> list = makeCases();
  return list;
}

struct Result {
  // Stays at -100 when the fit is never reached, for example when reading the observations fails,
  // so the callers' check for status 0 fails.
  int32_t status = -100;
  std::vector<double> values;  // beta, both standard errors, alpha and its standard errors
  // Starts true because fit combines it over the workers with &&; one worker still in memory makes
  // it false.
  bool spilled = true;
};

// Runs one complete fit and flattens the results into one vector of 3k + 2 values: k betas, k
// empirical errors, k model errors, alpha and its error. With k = 4 that is 14 values, alpha at
// index 12. A failure returns early with the values gathered so far, so callers check status and
// size before they index.
Result fit(const Case& c, int32_t threads) {
  Result result;
  FixtureProvider provider(c.request);
  EXPECT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(CLUSTFIT_DIST_BINARY, CLUSTFIT_LINK_LOGIT, threads);
  options.repeated = 1;
  options.withinEffect = c.request.within.empty() ? 0 : 1;
  options.corrType = CLUSTFIT_CORR_LOGOR;
  options.logorType = 1;
  options.corrParam = 1;
  options.convergence = 1e-10;
  options.maxIterations = 200;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  // If fewer workers ran than were asked for, the comparison between worker counts would prove
  // nothing.
  EXPECT_EQ(harness.state()->firstView.threadCount, threads);
  if (harness.readObservations() != 0) return result;
  for (int32_t i = 0; i < threads; ++i) {
    result.spilled = result.spilled && harness.state()->workerSlots[i].inMemory == 0;
  }
  result.status = harness.fitModel();
  const CfEstimatesView* view = harness.estimates();
  if (view == nullptr || view->gee.formed == 0) return result;
  const CfGeeResults& gee = view->gee;
  const int32_t k = gee.parameterCount;
  for (const double* array :
       {gee.parameters, gee.empiricalStandardErrors, gee.modelStandardErrors}) {
    result.values.insert(result.values.end(), array, array + k);
  }
  EXPECT_EQ(gee.logOddsRatioCount, 1);
  EXPECT_NE(gee.logOddsRatioStandardErrors, nullptr);
  // EXPECT records a failure but does not stop the function, so the conditions are tested again
  // before the arrays are read.
  if (gee.logOddsRatioCount != 1 || gee.logOddsRatioStandardErrors == nullptr) return result;
  result.values.push_back(gee.logOddsRatios[0]);
  result.values.push_back(gee.logOddsRatioStandardErrors[0]);
  return result;
}

class AlrFit : public ::testing::TestWithParam<size_t> {
 protected:
  // Four processors are reported whatever the machine has, so that the runs with 4 workers do not
  // depend on it.
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override {
    kernel::clearHostOptionOverrides();
    // The spill test lowers the budget to 1; without this the tests after it would inherit that
    // value.
    kernel::setRecordMemoryBudget(kDefaultBudget);
  }
  // A static member, read before any test body runs, so it holds the budget as it was before a
  // test changed it.
  static inline const int64_t kDefaultBudget = kernel::recordMemoryBudget();
};

TEST_P(AlrFit, WorkerCountsAgreeAndMatchTheReference) {
  const Case& c = cases()[GetParam()];
  const Result one = fit(c, 1);
  ASSERT_EQ(one.status, 0);
  ASSERT_FALSE(one.values.empty());
  EXPECT_NEAR(one.values.front(), c.intercept, 1e-6 * std::fabs(c.intercept));
  // Alpha is the last value but one, followed by its standard error. Its tolerance is absolute,
  // while that of the intercept above scales with the reference value.
  EXPECT_NEAR(one.values[one.values.size() - 2], c.alpha, 1e-6);
  for (int32_t threads : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Result many = fit(c, threads);
    ASSERT_EQ(many.status, 0);
    ASSERT_EQ(many.values.size(), one.values.size());
    for (size_t j = 0; j < one.values.size(); ++j) {
      EXPECT_LE(std::fabs(many.values[j] - one.values[j]),
                kThreadAgreement * std::fmax(std::fabs(one.values[j]), 1.0))
          << "value " << j;
    }
  }
}

TEST_P(AlrFit, SpilledWorkerFilesGiveTheInMemoryDigits) {
  const Case& c = cases()[GetParam()];
  // This fit has to come before the budget is lowered, or both fits would spill.
  const Result inMemory = fit(c, 2);
  ASSERT_EQ(inMemory.status, 0);
  kernel::setRecordMemoryBudget(1);
  const Result spilled = fit(c, 2);
  ASSERT_EQ(spilled.status, 0);
  EXPECT_TRUE(spilled.spilled);
  ASSERT_EQ(spilled.values.size(), inMemory.values.size());
  // Both runs use two workers, so no tolerance is allowed for another order of addition: the
  // doubles must match bit for bit.
  EXPECT_EQ(
      std::memcmp(
          spilled.values.data(), inMemory.values.data(), inMemory.values.size() * sizeof(double)),
      0);
}

INSTANTIATE_TEST_SUITE_P(Fits,
                         AlrFit,
                         ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& caseInfo) {
                           // The name becomes the suffix of the test's name, where googletest
                           // accepts only letters, digits and underscores.
                           return std::string(cases()[caseInfo.param].name);
                         });

}  // namespace
}  // namespace clustfit::estimation
