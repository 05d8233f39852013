// The restart of the initial model: a first optimizer solution whose fitted means fail the
// mean-range check, or a start the optimizer cannot evaluate, leads to one more run from the
// intercept-only start; a second failure reports CLUSTMSG_GLMSTARTFAIL.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/host/message_codes.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;
using testing::OptimizerRunCounter;

std::string writeData(const std::string& name, const std::string& contents) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << contents;
  return path;
}

struct IdentityPoissonFit {
  int32_t status = -100;
  std::vector<int32_t> codes;  // optimizer run codes in order
  int32_t startFailures = 0;   // CLUSTMSG_GLMSTARTFAIL at severity 4
  std::vector<double> estimates;
  std::vector<double> errors;
};

// y ~ x with the identity link and the Poisson distribution, two workers.
IdentityPoissonFit fitIdentityPoisson(const std::string& csv, double meanEpsilon) {
  IdentityPoissonFit fit;
  FixtureRequest request;
  request.path = writeData("identity_poisson.csv", csv);
  request.response = "y";
  request.effects = {"x"};
  request.distribution = 1;
  FixtureProvider provider(request);
  EXPECT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/1, /*link=*/1, /*threads=*/2);
  options.meanEpsilon = meanEpsilon;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  OptimizerRunCounter counter;
  counter.install(harness.state());
  EXPECT_EQ(harness.readObservations(), 0);
  fit.status = harness.fitModel();
  fit.codes = OptimizerRunCounter::codes;
  fit.startFailures = harness.messageCount(CLUSTMSG_GLMSTARTFAIL, CLUSTFIT_SEVERITY_ERROR);
  const CfEstimatesView* view = harness.estimates();
  if (view != nullptr && view->columnEstimates != nullptr) {
    fit.estimates.assign(view->columnEstimates, view->columnEstimates + view->designColumns);
  }
  if (view != nullptr && view->columnStandardErrors != nullptr) {
    fit.errors.assign(view->columnStandardErrors, view->columnStandardErrors + view->designColumns);
  }
  return fit;
}

bool succeeded(int32_t code) { return code >= 0 && code <= 10; }

// References: the maximum-likelihood line by Newton-Raphson to machine precision (numpy), with
// the inverse observed information.
struct Reference {
  double intercept;
  double slope;
  double interceptError;
  double slopeError;
};

void expectReference(const IdentityPoissonFit& fit, const Reference& reference) {
  ASSERT_EQ(fit.estimates.size(), 2u);
  ASSERT_EQ(fit.errors.size(), 2u);
  EXPECT_NEAR(fit.estimates[0], reference.intercept, 1e-8 * std::fabs(reference.intercept));
  EXPECT_NEAR(fit.estimates[1], reference.slope, 1e-8 * std::fabs(reference.slope));
  EXPECT_NEAR(fit.errors[0], reference.interceptError, 1e-6 * reference.interceptError);
  EXPECT_NEAR(fit.errors[1], reference.slopeError, 1e-6 * reference.slopeError);
}

// The fitted mean at x = 0 is 0.1833: below a meanEpsilon of 0.2, so the converged first run
// fails the mean-range check. The restart converges to the same solution and is kept (no
// check follows it). The response at x = 0 is 0, so the tangent rule below meanEpsilon does
// not change the likelihood there. The GEE passes that follow admit no Poisson mean below
// meanEpsilon for the variance, so the fit as a whole ends with that worker error.
TEST(InitialModelRestart, MeanRangeFailureRestartsAndFits) {
  const IdentityPoissonFit fit =
      fitIdentityPoisson("x,y\n0,0\n1,1\n2,1\n3,3\n4,1\n5,1\n", /*meanEpsilon=*/0.2);
  EXPECT_EQ(fit.status, CLUSTMSG_ERROR_VARIANCE);
  ASSERT_EQ(fit.codes.size(), 2u);
  EXPECT_TRUE(succeeded(fit.codes[0]));
  EXPECT_TRUE(succeeded(fit.codes[1]));
  EXPECT_EQ(fit.startFailures, 0);
  expectReference(
      fit, {0.18325317288332008, 0.39336539751333865, 0.8133188415720882, 0.35661690179563876});
}

// The least-squares start (-1.286 + 1.043 x) gives negative means at x = 0 and 1, so the
// optimizer cannot evaluate its start; the restart from the overall mean fits.
TEST(InitialModelRestart, UnusableStartRestartsFromTheOverallMean) {
  const IdentityPoissonFit fit = fitIdentityPoisson(
      "x,y\n0,3\n1,0\n2,0\n3,0\n4,3\n5,4\n6,6\n7,9\n8,12\n", /*meanEpsilon=*/1e-12);
  EXPECT_EQ(fit.status, 0);
  ASSERT_EQ(fit.codes.size(), 2u);
  EXPECT_FALSE(succeeded(fit.codes[0]));
  EXPECT_TRUE(succeeded(fit.codes[1]));
  EXPECT_EQ(fit.startFailures, 0);
  expectReference(fit,
                  {0.8834202513386694, 0.8069227149431104, 0.5068068071125361, 0.1798137320576143});
}

// Every response 0: every start gives a zero mean, which no Poisson pass accepts.
TEST(InitialModelRestart, SecondFailureReportsTheStartFailureOnce) {
  const IdentityPoissonFit fit =
      fitIdentityPoisson("x,y\n0,0\n1,0\n2,0\n3,0\n", /*meanEpsilon=*/1e-12);
  EXPECT_EQ(fit.status, 1);
  ASSERT_EQ(fit.codes.size(), 2u);
  EXPECT_FALSE(succeeded(fit.codes[0]));
  EXPECT_FALSE(succeeded(fit.codes[1]));
  EXPECT_EQ(fit.startFailures, 1);
}

}  // namespace
}  // namespace clustfit::estimation
