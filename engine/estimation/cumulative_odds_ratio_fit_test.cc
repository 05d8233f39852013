// Cumulative logit fits with the global log odds ratio through the engine's entry points: 1, 2
// and 4 workers (other partitions of the clusters, other orders of addition) agree to 1e-10 in
// the estimates, both standard errors, alpha and its standard error, on data with clusters of 1
// to 4 rows; the estimates are those of the shared reference case, and so are the initial
// model's estimates and observed-information standard errors.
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
  std::vector<double> values;   // estimates, both standard errors, alpha and its standard error
  std::vector<double> initial;  // the initial model's estimates and standard errors
};

// How the fit's association is set up.
struct Association {
  int32_t corrType = CLUSTFIT_CORR_LOGOR;
  int32_t maxIterations = 200;
  std::vector<double> initialAlpha;
};

Result fit(int32_t threads, const Association& association = {}) {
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
  options.corrType = association.corrType;
  if (association.corrType == CLUSTFIT_CORR_LOGOR) {
    options.logorType = 1;
    options.corrParam = 1;
  }
  options.initialCorrCount = static_cast<int32_t>(association.initialAlpha.size());
  options.initialCorrValues = association.initialAlpha.data();
  options.convergence = 1e-10;
  options.maxIterations = association.maxIterations;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  EXPECT_EQ(harness.state()->firstView.threadCount, threads);
  if (harness.readObservations() != 0) return result;
  result.status = harness.fitModel();
  const CfEstimatesView* view = harness.estimates();
  if (view == nullptr) return result;
  if (view->covariance != 0) {
    result.initial.assign(view->parameters, view->parameters + view->parameterCount);
    result.initial.insert(
        result.initial.end(), view->standardErrors, view->standardErrors + view->parameterCount);
  }
  if (view->gee.formed == 0) return result;
  const CfGeeResults& gee = view->gee;
  const int32_t k = gee.parameterCount;
  for (const double* array :
       {gee.parameters, gee.empiricalStandardErrors, gee.modelStandardErrors}) {
    result.values.insert(result.values.end(), array, array + k);
  }
  if (association.corrType != CLUSTFIT_CORR_LOGOR) return result;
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

// With alpha = 0 the indicators of different rows are uncorrelated: the covariances at the
// initial estimates (no update) are those of the independence fit, the model-based ones and
// the beta block of the joint sandwich alike.
TEST_F(CumulativeOddsRatioFit, ZeroLogOddsRatioGivesTheIndependenceCovariances) {
  const Result independence = fit(2, {CLUSTFIT_CORR_INDEPENDENT, 200, {}});
  const Result atZero = fit(2, {CLUSTFIT_CORR_LOGOR, 0, {0.0}});
  ASSERT_EQ(independence.status, 0);
  ASSERT_EQ(atZero.status, 0);
  ASSERT_EQ(atZero.values.size(), independence.values.size() + 2);
  for (size_t j = 0; j < independence.values.size(); ++j) {
    EXPECT_NEAR(atZero.values[j], independence.values[j], 1e-12 * std::fabs(independence.values[j]))
        << "value " << j;
  }
  EXPECT_EQ(atZero.values[independence.values.size()], 0.0);
}

// The initial model's maximum-likelihood estimates and their standard errors from the inverse
// observed information, turned from the optimizer's intercept increments to the cutpoints:
// the sim4_clogit_gor reference case's initial_model (an independent implementation).
TEST_F(CumulativeOddsRatioFit, InitialModelIsTheMaximumLikelihoodFitWithObservedInformation) {
  const std::vector<double> estimates = {-0.4601940363480673,
                                         0.4536587974568093,
                                         1.5099676256602916,
                                         -0.4990305782956226,
                                         -0.7724160429661742};
  const std::vector<double> errors = {0.16520367737552957,
                                      0.16534806583131004,
                                      0.18779922512107883,
                                      0.21608111187637422,
                                      0.1928063826929053};
  const Result result = fit(1);
  ASSERT_EQ(result.status, 0);
  ASSERT_EQ(result.initial.size(), 2 * estimates.size());
  for (size_t j = 0; j < estimates.size(); ++j) {
    EXPECT_NEAR(result.initial[j], estimates[j], 1e-6 * std::fabs(estimates[j])) << j;
    EXPECT_NEAR(result.initial[estimates.size() + j], errors[j], 1e-4 * errors[j]) << j;
  }
}

}  // namespace
}  // namespace clustfit::estimation
