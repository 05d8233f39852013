// Reproducibility of the initial model: a fixed number of workers gives bit-identical results
// run after run, and 1, 2 and 4 workers (different partitions, different orders of addition)
// agree to 1e-10; worker files spilled to scratch files give the in-memory results exactly.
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

// Fits three fixture requests repeatedly under different worker counts and memory budgets and
// compares the numbers they leave. The parameterized tests pick a request by index, fit() runs it
// through a fresh provider and harness and flattens the estimates into one vector, and the tests
// compare such vectors bit for bit or within a tolerance. The host options and the record memory
// budget are set outside the harness, so the test class restores them after each test.
constexpr double kThreadAgreement = 1e-10;

// The distribution appears twice: request.distribution goes to the data provider and this one to
// the fit options. The two must agree, as they do in makeRequests.
struct Request {
  const char* name;
  FixtureRequest request;
  int32_t distribution;
  int32_t link;
  bool repeated;
};

std::string dataPath(const char* file) {
  return (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / file).string();
}

std::vector<Request> makeRequests() {
  FixtureRequest muscatine;
  muscatine.path = dataPath("muscatine.csv");
  muscatine.response = "obese";
  muscatine.classVariables = {"gender"};
  muscatine.effects = {"gender", "agec", "agec*agec"};
  muscatine.distribution = 2;
  muscatine.classResponse = true;
  muscatine.eventLevel = "yes";
  muscatine.subject = "id";
  FixtureRequest poisson;
  poisson.path = dataPath("sim_pois_offwt.csv");
  poisson.response = "y";
  poisson.classVariables = {"region"};
  poisson.effects = {"region", "z", "region*z"};
  poisson.distribution = 1;
  poisson.weight = "wt";
  poisson.offset = "logexpo";
  FixtureRequest gamma;
  gamma.path = dataPath("sim_gamma.csv");
  gamma.response = "y";
  gamma.classVariables = {"grp"};
  gamma.effects = {"grp", "x", "time"};
  gamma.distribution = 4;
  return {{"binary_cloglog", muscatine, 2, 5, true},
          {"poisson_log", poisson, 1, 4, false},
          {"gamma_log", gamma, 4, 4, false}};
}

// Everything the initial model leaves for the host, as raw bytes of doubles.
struct Result {
  // Stays at -100 when the observations cannot be read, so a check for status 0 also catches a fit
  // that never ran.
  int32_t status = -100;
  std::vector<double> values;
  // Starts true and is ANDed over the workers, so a single worker with its rows in memory makes it
  // false. It says something only once the observations were read.
  bool spilled = true;  // every worker read its rows back from a scratch file
};

const std::vector<Request>& requests() {
  // Built on the first call, so the list is ready when the suite instantiation below asks for its
  // size during static initialization.
  static const std::vector<Request> list = makeRequests();
  return list;
}

Result fit(const Request& r, int32_t threads) {
  Result result;
  FixtureProvider provider(r.request);
  EXPECT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(r.distribution, r.link, threads);
  options.repeated = r.repeated ? 1 : 0;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  EXPECT_EQ(harness.state()->firstView.threadCount, threads);
  if (harness.readObservations() != 0) return result;
  for (int32_t i = 0; i < threads; ++i) {
    result.spilled = result.spilled && harness.state()->workerSlots[i].inMemory == 0;
  }
  result.status = harness.fitModel();
  const CfEstimatesView* view = harness.estimates();
  // Without standard errors the values stay empty, which the tests must rule out before trusting a
  // comparison.
  if (view == nullptr || view->standardErrors == nullptr) return result;
  const int32_t k = view->parameterCount;
  result.values.assign(view->parameters, view->parameters + k);
  result.values.insert(result.values.end(), view->standardErrors, view->standardErrors + k);
  // The covariance is a packed triangle: k = 4 adds 10 values to the 4 parameters and 4 errors, 18
  // in all before the statistics.
  result.values.insert(
      result.values.end(), view->covarianceMatrix, view->covarianceMatrix + k * (k + 1) / 2);
  const CfFitStatistics& s = view->fitStatistics;
  for (double v : {s.minus2LogLikelihood, s.deviance, s.pearsonChiSquare}) {
    // Missing statistics are left out, so the vector's length depends on the fit and sizes are
    // compared before values.
    if (!isMissing(v)) result.values.push_back(v);
  }
  return result;
}

// Stricter than comparing with ==: 0.0 and -0.0 differ, while NaNs with the same bits match.
bool bitIdentical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class Reproducibility : public ::testing::TestWithParam<size_t> {
 protected:
  // Equals the largest thread count the tests request; fit() checks that each fit really got the
  // count it asked for.
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override {
    kernel::clearHostOptionOverrides();
    // Runs even after a failed assertion, so the tiny budget of the spill test cannot reach later
    // tests.
    kernel::setRecordMemoryBudget(kDefaultBudget);
  }
  // Read during static initialization, before a test body can change the budget.
  static inline const int64_t kDefaultBudget = kernel::recordMemoryBudget();
};

TEST_P(Reproducibility, SameDigitsForAFixedThreadCountAndCloseAcrossCounts) {
  const Request& r = requests()[GetParam()];
  const Result one = fit(r, 1);
  ASSERT_EQ(one.status, 0);
  ASSERT_FALSE(one.values.empty());
  // One thread is in the list again so that repeated single-worker fits are also compared bit for
  // bit.
  for (int32_t threads : {1, 2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Result first = fit(r, threads);
    const Result second = fit(r, threads);
    ASSERT_EQ(first.status, 0);
    EXPECT_TRUE(bitIdentical(first.values, second.values));
    ASSERT_EQ(first.values.size(), one.values.size());
    for (size_t j = 0; j < one.values.size(); ++j) {
      // The tolerance is relative for values above 1 in size and absolute below: 500 may differ by
      // 5e-8, 0.01 by 1e-10.
      EXPECT_LE(std::fabs(first.values[j] - one.values[j]),
                kThreadAgreement * std::fmax(std::fabs(one.values[j]), 1.0))
          << "value " << j;
    }
  }
}

TEST_P(Reproducibility, SpilledWorkerFilesGiveTheInMemoryResults) {
  const Request& r = requests()[GetParam()];
  const Result inMemory = fit(r, 2);
  // Makes sure the reference fit did not spill all its workers; otherwise the test would compare
  // two spilled fits.
  EXPECT_FALSE(inMemory.spilled);
  // A budget below one block makes every worker file spill to its scratch file.
  kernel::setRecordMemoryBudget(1);
  const Result spilled = fit(r, 2);
  // Two fits that both stopped early would have equal, empty vectors, so success is required
  // before the comparison.
  ASSERT_EQ(spilled.status, 0);
  EXPECT_TRUE(spilled.spilled);
  EXPECT_TRUE(bitIdentical(inMemory.values, spilled.values));
}

std::string requestName(const ::testing::TestParamInfo<size_t>& info) {
  return requests()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Fits,
                         Reproducibility,
                         ::testing::Range<size_t>(0, requests().size()),
                         requestName);

}  // namespace
}  // namespace clustfit::estimation
