// The starting-values, likelihood-constant and mean-range check passes run by the workers of a real
// instance, against the quantities written out directly from the data in the test: the data-only
// log-likelihood terms of every family (std::lgamma), the weighted least-squares cross products of
// the starting values, and the mean-range rules.
#include "engine/workers/start_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/estimation/task_posting.h"
#include "engine/linalg/packed.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::workers {
namespace {

using estimation::testing::FitHarness;
using estimation::testing::FixtureProvider;
using estimation::testing::FixtureRequest;

constexpr double kHalfLogTwoPi = 0.9189385332046728;

struct Row {
  double x;
  double y;
  double n;  // trials
  double w;
  double f;
};

// The third row has y = n, the only proportion on the boundary, and the binomial start test
// depends on it. Every y is positive, so the passes' branches for y at or below zero are not
// reached from these rows.
const std::vector<Row>& rows() {
  static const std::vector<Row> data = {{0.2, 3, 5, 1.0, 1},
                                        {0.7, 1, 4, 2.0, 2},
                                        {1.1, 4, 4, 0.5, 1},
                                        {1.6, 2, 6, 1.5, 3},
                                        {2.0, 5, 8, 1.0, 1},
                                        {2.3, 7, 9, 2.5, 1},
                                        {2.9, 6, 7, 1.0, 2},
                                        {3.4, 9, 10, 0.5, 1}};
  return data;
}

class Instance {
 public:
  // Writes the rows to a CSV file, reads them through the fixture provider and fits the model, so
  // a test starts from a fitted state. The checks here are EXPECTs, so a failed read or fit is
  // reported but the test body still runs.
  Instance(int32_t distribution, int32_t link, bool trials) {
    FixtureRequest request;
    request.path = ::testing::TempDir() + "start_passes.csv";
    std::ofstream out(request.path);
    out << "x,y,n,w,f\n";
    for (const Row& r : rows())
      out << r.x << "," << r.y << "," << r.n << "," << r.w << "," << r.f << "\n";
    // Closing flushes the rows to disk before the provider is given the path.
    out.close();
    request.response = "y";
    if (trials) request.trials = "n";
    request.effects = {"x"};
    request.distribution = distribution;
    request.weight = "w";
    request.frequency = "f";
    provider_ = std::make_unique<FixtureProvider>(request);
    FitOptions options = estimation::testing::hostOptions(distribution, link, /*threads=*/2);
    options.eventsTrials = trials ? 1 : 0;
    options.dataProvider = provider_->provider();
    harness_.create(options);
    EXPECT_EQ(harness_.readObservations(), 0);
    EXPECT_EQ(harness_.fitModel(), 0);
  }
  core::FitState* state() { return harness_.state(); }

 private:
  // Members are destroyed in reverse order, so the provider, which the harness was given in its
  // options, outlives the harness.
  std::unique_ptr<FixtureProvider> provider_;
  FitHarness harness_;
};

TEST(LikelihoodConstantPass, DataOnlyTermsOfEveryFamily) {
  struct Case {
    const char* name;
    int32_t distribution;
    int32_t link;
    bool trials;
    // The frequency is left out here and multiplied in when the expected sum is built. The weight
    // w appears only in the Poisson and binary terms, so a pass that applied it to the other
    // families would fail.
    double (*term)(const Row& r);  // per unit frequency
  };
  const Case cases[] = {
      {"normal", 0, 1, false, [](const Row&) { return -kHalfLogTwoPi; }},
      {"poisson", 1, 4, false, [](const Row& r) { return -r.w * std::lgamma(r.y + 1.0); }},
      {"binary with trials",
       2,
       2,
       true,
       [](const Row& r) {
         // For the row with y = 2, n = 6 and w = 1.5 this is 1.5 log 15, and its frequency of 3
         // brings the contribution to about 12.19.
         return r.w *
                (std::lgamma(r.n + 1.0) - std::lgamma(r.y + 1.0) - std::lgamma(r.n - r.y + 1.0));
       }},
      {"gamma", 4, 4, false, [](const Row& r) { return -std::log(r.y); }},
      {"inverse gaussian",
       5,
       4,
       false,
       [](const Row& r) { return -kHalfLogTwoPi - 1.5 * std::log(r.y); }},
      {"negative binomial", 6, 4, false, [](const Row& r) { return -std::lgamma(r.y + 1.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance(c.distribution, c.link, c.trials);
    double expected = 0.0;
    for (const Row& r : rows()) expected += r.f * c.term(r);
    // The tolerance is relative for large sums and becomes an absolute 1e-13 once the expected
    // value is below 1 in size.
    EXPECT_NEAR(instance.state()->estimation.results->likelihoodConstant,
                expected,
                1e-13 * std::fmax(std::fabs(expected), 1.0));
  }
}

// Poisson with the log link: mu0 = y, z = log(y) + (y - mu0) / mu0 = log(y), W = w f mu0.
TEST(StartingValuesPass, WeightedCrossProductsOfTheWorkingResponse) {
  Instance instance(/*distribution=*/1, /*link=*/4, /*trials=*/false);
  core::FitState* state = instance.state();
  // The fit has already finished; the task is run again on its own, and the folded cross products
  // are then read from the results.
  ASSERT_EQ(estimation::runTask(state, TaskCode::kStartingValues).code(), 0);
  const double* cross = state->estimation.results->crossProducts;
  ASSERT_NE(cross, nullptr);
  // In packed order the six cells are 1·1, x·1, x·x, z·1, z·x and z·z, so the last three hold the
  // right-hand side and the sum of squares of z.
  double expected[6] = {};  // packed order 3: (1, x, z)
  for (const Row& r : rows()) {
    const double v[3] = {1.0, r.x, std::log(r.y)};
    // The first row has y = 3 with w = f = 1, so it enters with weight 3 and z = log 3.
    const double weight = r.w * r.f * r.y;
    for (int32_t i = 0; i < 3; ++i) {
      for (int32_t j = 0; j <= i; ++j) expected[linalg::packed_index(i, j)] += weight * v[i] * v[j];
    }
  }
  for (int32_t j = 0; j < 6; ++j)
    EXPECT_NEAR(cross[j], expected[j], 1e-12 * std::fabs(expected[j]));
}

// Binomial with trials and the probit link: mu0 = y / n inside (e, 1 - e), otherwise
// (y + 1/8) / (n + 1/4); z = Phi^-1(mu0) + (y/n - mu0) / phi(z0), W = w f phi^2 / (mu0 (1 - mu0) /
// n).
TEST(StartingValuesPass, BinomialStartMovesProportionsOffTheBoundary) {
  Instance instance(/*distribution=*/3, /*link=*/3, /*trials=*/true);
  core::FitState* state = instance.state();
  ASSERT_EQ(estimation::runTask(state, TaskCode::kStartingValues).code(), 0);
  const double* cross = state->estimation.results->crossProducts;
  ASSERT_NE(cross, nullptr);
  const double e = state->options->meanEpsilon;
  double expected[6] = {};
  for (const Row& r : rows()) {
    double mu = r.y / r.n;
    // Only the row with 4 of 4 is moved, to 4.125 / 4.25, about 0.971. It is therefore the only
    // row where y / n differs from mu, and the only one that exercises the residual term of z.
    if (!(e < mu && mu < 1.0 - e)) mu = (r.y + 0.125) / (r.n + 0.25);
    // The normal quantile by bisection on erfc, independent of the engine's.
    double lo = -10.0;
    double hi = 10.0;
    // Each step keeps the root between lo and hi: lo moves up while the normal distribution
    // function at mid is below mu, otherwise hi moves down. Two hundred halvings of an interval of
    // length 20 go past the resolution of a double.
    for (int32_t it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      (0.5 * std::erfc(-mid / std::sqrt(2.0)) < mu ? lo : hi) = mid;
    }
    const double q = 0.5 * (lo + hi);
    // The normal density at the quantile is the derivative of the mean by the linear predictor
    // under the probit link, so it divides the residual and enters the weight squared.
    const double g = std::exp(-0.5 * q * q) / std::sqrt(2.0 * M_PI);
    const double z = q + (r.y / r.n - mu) / g;
    const double weight = r.w * r.f * g * g / (mu * (1.0 - mu) / r.n);
    const double v[3] = {1.0, r.x, z};
    for (int32_t i = 0; i < 3; ++i) {
      for (int32_t j = 0; j <= i; ++j) expected[linalg::packed_index(i, j)] += weight * v[i] * v[j];
    }
  }
  // Looser than in the Poisson test, because the quantile here and the engine's come from
  // different methods and their rounding differs.
  for (int32_t j = 0; j < 6; ++j) EXPECT_NEAR(cross[j], expected[j], 1e-9 * std::fabs(expected[j]));
}

// Fitted parameters are replaced by chosen ones, so the means the check sees follow from the table
// and not from the fit.
TEST(MeanRangeCheckPass, MeansOutsideTheFamilysRangeFail) {
  struct Case {
    const char* name;
    int32_t distribution;
    int32_t link;
    double intercept;
    double slope;
    bool passes;
  };
  // x runs from 0.2 to 3.4.
  const Case cases[] = {
      {"poisson identity, all means positive", 1, 1, 0.5, 1.0, true},
      {"poisson identity, a mean below meanEpsilon", 1, 1, -0.2, 1.0, false},
      {"normal, any mean", 0, 1, -100.0, 1.0, true},
      {"gamma identity, negative means", 4, 1, -100.0, 1.0, true},
      {"negative binomial log, tiny means", 6, 4, -40.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance(c.distribution, c.link, /*trials=*/false);
    core::FitState* state = instance.state();
    double* beta = state->estimation.estimates->parameters;
    // The mean or its link value is intercept + slope x. With -0.2 and 1 the smallest x gives
    // about 0, below the bound, while the other rows stay positive. With -40 and 0 under the log
    // link each mean is exp(-40), about 4e-18.
    beta[0] = c.intercept;
    beta[1] = c.slope;
    // The failing cases must return this particular code; another nonzero status, such as a memory
    // failure, does not pass.
    EXPECT_EQ(estimation::runTask(state, TaskCode::kMeanRangeCheck).code(),
              c.passes ? 0 : CLUSTFIT_HOST_INVALID);
  }
}

}  // namespace
}  // namespace clustfit::workers
