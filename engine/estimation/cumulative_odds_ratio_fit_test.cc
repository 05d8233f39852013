// Cumulative logit fits with the global log odds ratio through the engine's entry points: 1, 2
// and 4 workers (other partitions of the clusters, other orders of addition) agree to 1e-10 in
// the estimates, both standard errors, alpha and its standard error, on data with clusters of 1
// to 4 rows; and the estimates are those of the shared reference case.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "hostkernel/host_options.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;

constexpr double kThreadAgreement = 1e-10;
// The sim4_clogit_gor reference case: the first cutpoint and alpha.
constexpr double kFirstCutpoint = -0.44624602515039596;
constexpr double kAlpha = 0.6423742824746933;

struct Result {
  int32_t status = -100;
  std::vector<double> values;  // estimates, both standard errors, alpha and its standard error
};

Result fit(int32_t threads) {
  FixtureRequest request;
  request.path =
      (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / "multinomial/data/sim_ord4.csv").string();
  request.response = "y";
  request.classVariables = {"g"};
  request.effects = {"g", "x"};
  request.distribution = CLUSTFIT_DIST_MULTINOMIAL;
  request.classResponse = true;
  request.subject = "id";
  Result result;
  FixtureProvider provider(request);
  EXPECT_TRUE(provider.ok()) << provider.error();
  FitOptions options =
      testing::hostOptions(CLUSTFIT_DIST_MULTINOMIAL, CLUSTFIT_LINK_LOGIT, threads);
  options.repeated = 1;
  options.corrType = CLUSTFIT_CORR_LOGOR;
  options.logorType = 1;
  options.corrParam = 1;
  options.convergence = 1e-10;
  options.maxIterations = 200;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  EXPECT_EQ(harness.state()->firstView.threadCount, threads);
  if (harness.readObservations() != 0) return result;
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
  if (gee.logOddsRatioCount != 1 || gee.logOddsRatioStandardErrors == nullptr) return result;
  result.values.push_back(gee.logOddsRatios[0]);
  result.values.push_back(gee.logOddsRatioStandardErrors[0]);
  return result;
}

class CumulativeOddsRatioFit : public ::testing::Test {
 protected:
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }
};

TEST_F(CumulativeOddsRatioFit, WorkerCountsAgreeAndMatchTheReference) {
  const Result one = fit(1);
  ASSERT_EQ(one.status, 0);
  ASSERT_FALSE(one.values.empty());
  EXPECT_NEAR(one.values.front(), kFirstCutpoint, 1e-6 * std::fabs(kFirstCutpoint));
  EXPECT_NEAR(one.values[one.values.size() - 2], kAlpha, 1e-6);
  for (int32_t threads : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Result many = fit(threads);
    ASSERT_EQ(many.status, 0);
    ASSERT_EQ(many.values.size(), one.values.size());
    for (size_t j = 0; j < one.values.size(); ++j) {
      EXPECT_LE(std::fabs(many.values[j] - one.values[j]),
                kThreadAgreement * std::fmax(std::fabs(one.values[j]), 1.0))
          << "value " << j;
    }
  }
}

}  // namespace
}  // namespace clustfit::estimation
