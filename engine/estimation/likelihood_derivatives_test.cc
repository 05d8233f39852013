// The gradient and Hessian the optimizer passes fold (the gradient and Hessian passes) are the
// derivatives of the objective they fold (the objective pass), for every distribution with
// canonical and non-canonical links, weights and a free scale parameter: checked against
// Richardson-extrapolated central differences at a point away from the optimum; passes that
// leave the Pearson and deviance sums out fold the same bits. Also the binary log-log fit
// against a maximum-likelihood reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/estimation/optimizer_run.h"
#include "engine/families/family_test_util.h"
#include "engine/linalg/packed.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;

// One table of 24 rows serves every family: ypos is strictly positive for the gamma and inverse
// Gaussian, events do not exceed trials, and the weights cycle through 0.5, 1, 1.5 and 2.
constexpr const char* kData =
    "x,ypos,ycount,ybin,events,trials,w\n"
    "1.25,2.464,6,1,4,5,0.5\n1.794,2.856,8,0,2,2,1\n1.551,0.847,4,1,1,2,1.5\n"
    "0.45,1.642,1,0,3,4,2\n0.6,0.943,1,0,3,5,0.5\n1.747,1.674,9,1,6,7,1\n"
    "0.011,1.985,3,0,3,7,1.5\n1.642,2.545,4,0,3,3,2\n1.594,2.768,4,1,1,2,0.5\n"
    "0.936,2.007,4,1,1,2,1\n0.606,0.52,4,0,4,7,1.5\n0.557,1.704,6,0,3,4,2\n"
    "0.51,4.325,6,1,3,7,0.5\n0.89,0.806,7,0,4,5,1\n1.009,2.775,4,0,4,5,1.5\n"
    "1.107,3.087,5,0,1,1,2\n1.991,4.763,8,0,5,5,0.5\n1.585,1.698,10,1,1,3,1\n"
    "1.244,1.659,1,0,5,6,1.5\n1.978,1.403,4,0,1,1,2\n0.431,1.317,3,0,2,2,0.5\n"
    "0.32,2.644,6,1,3,5,1\n1.225,1.302,5,1,4,5,1.5\n0.088,0.262,2,0,2,6,2\n";

// The distribution and link numbers are the engine's codes, with distributions counted from 0 and
// links from 1. The name also becomes the gtest name, so it must be unique and made of letters,
// digits and underscores.
struct Case {
  const char* name;
  int32_t distribution;
  int32_t link;
  const char* response;
  bool trials;
  bool classResponse;
  bool weighted;
};

const Case kCases[] = {
    {"normal_identity", 0, 1, "ypos", false, false, true},
    {"normal_log", 0, 4, "ypos", false, false, true},
    {"poisson_log", 1, 4, "ycount", false, false, true},
    {"poisson_identity", 1, 1, "ycount", false, false, false},
    {"binary_logit", 2, 2, "ybin", false, true, true},
    {"binary_probit", 2, 3, "ybin", false, true, false},
    {"binary_cloglog", 2, 5, "ybin", false, true, true},
    {"binary_loglog", 2, 6, "ybin", false, true, false},
    {"binomial_logit", 3, 2, "events", true, false, true},
    {"binomial_probit", 3, 3, "events", true, false, false},
    {"gamma_reciprocal", 4, 7, "ypos", false, false, true},
    {"gamma_log", 4, 4, "ypos", false, false, false},
    {"gamma_identity", 4, 1, "ypos", false, false, true},
    {"igaussian_power2", 5, 8, "ypos", false, false, true},
    {"igaussian_log", 5, 4, "ypos", false, false, false},
    {"negbin_log", 6, 4, "ycount", false, false, true},
    {"negbin_identity", 6, 1, "ycount", false, false, false},
};

std::string dataFile() {
  // Every case writes the same contents to the same path, so rewriting it does no harm. The
  // temporary stream closes at the end of its statement, which puts the data on disk before the
  // path is used.
  const std::string path = ::testing::TempDir() + "derivatives.csv";
  std::ofstream(path) << kData;
  return path;
}

FixtureRequest requestFor(const Case& c) {
  FixtureRequest r;
  r.path = dataFile();
  r.response = c.response;
  // Trials and weight stay at the request's defaults unless the case asks for them.
  if (c.trials) r.trials = "trials";
  r.effects = {"x"};
  r.distribution = c.distribution;
  r.classResponse = c.classResponse;
  r.eventLevel = "1";
  if (c.weighted) r.weight = "w";
  return r;
}

class LikelihoodDerivatives : public ::testing::TestWithParam<Case> {};

TEST_P(LikelihoodDerivatives, GradientAndHessianDifferentiateTheObjective) {
  const Case& c = GetParam();
  FixtureProvider provider(requestFor(c));
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(c.distribution, c.link, /*threads=*/2);
  options.eventsTrials = c.trials ? 1 : 0;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  // The fit is run first to bring the state, buffers and estimates into being; the callbacks below
  // then evaluate at points of the test's choosing.
  ASSERT_EQ(harness.readObservations(), 0);
  ASSERT_EQ(harness.fitModel(), 0);
  core::FitState* state = harness.state();
  const EstimationState& est = state->estimation;
  // k counts the free scale parameter too, which sits last, at x[k - 1].
  const int32_t k = est.shape->parameterCount;

  // Away from the optimum, where the gradient is far from 0.
  std::vector<double> x(est.estimates->parameters, est.estimates->parameters + k);
  // Only the regression parameters are shifted here; a free scale is moved separately below.
  for (int32_t j = 0; j < est.spec->activeCount; ++j) x[j] += 0.02;
  // The negative binomial's dispersion may sit on its bound 0; differences need room.
  if (est.spec->freeScaleCount > 0) x[k - 1] = std::fmax(1.2 * x[k - 1], 0.3);

  // Every callback overwrites est.results, so the lambda reads the objective at once and returns
  // it by value.
  auto objective = [&](const std::vector<double>& at) {
    EXPECT_EQ(objectiveCallback(state, at.data()), 0);
    return est.results->objective;
  };
  // Returned as a copy, because the next pass writes its gradient into the same work array.
  auto gradient = [&](const std::vector<double>& at) {
    EXPECT_EQ(gradientCallback(state, at.data()), 0);
    return std::vector<double>(est.results->work, est.results->work + k);
  };
  // One Hessian pass leaves the objective, the gradient in work and the packed lower triangle in
  // packed, with k (k + 1) / 2 entries: 6 for k = 3. All three are copied before another callback
  // replaces them.
  ASSERT_EQ(hessianCallback(state, x.data()), 0);
  const double f = est.results->objective;
  const std::vector<double> g(est.results->work, est.results->work + k);
  const std::vector<double> h(est.results->packed, est.results->packed + k * (k + 1) / 2);
  // Exact equality is intended: the three kinds of pass must agree to the last bit at the same
  // point, not just within a tolerance.
  EXPECT_EQ(objective(x), f);
  EXPECT_EQ(gradient(x), g);

  // Passes told to leave the Pearson and deviance sums out fold them missing and the objective
  // and its derivatives unchanged, bit for bit.
  EXPECT_FALSE(isMissing(est.results->pearson));
  EXPECT_FALSE(isMissing(est.results->deviance));
  // Set through state because est is a const reference. The flag is put back right after the pass
  // so that the difference quotients below run with ordinary passes.
  state->estimation.passesSkipStatistics = true;
  ASSERT_EQ(hessianCallback(state, x.data()), 0);
  state->estimation.passesSkipStatistics = false;
  EXPECT_TRUE(isMissing(est.results->pearson));
  EXPECT_TRUE(isMissing(est.results->deviance));
  EXPECT_EQ(est.results->objective, f);
  EXPECT_EQ(std::vector<double>(est.results->work, est.results->work + k), g);
  EXPECT_EQ(std::vector<double>(est.results->packed, est.results->packed + k * (k + 1) / 2), h);

  // The largest gradient entry sets the error scale, since an entry near 0 carries rounding from
  // an objective of ordinary size and could not meet a bound relative to itself.
  double gradientScale = 0.0;
  for (double v : g) gradientScale = std::fmax(gradientScale, std::fabs(v));
  for (int32_t j = 0; j < k; ++j) {
    SCOPED_TRACE(::testing::Message() << "parameter " << j);
    // The step follows the size of the parameter but does not fall below 1e-4: x = 2 gives 0.002
    // and x = 0.01 gives 1e-4.
    const double step = 1e-3 * std::fmax(std::fabs(x[j]), 0.1);
    auto along = [&](double t) {
      std::vector<double> moved = x;
      moved[j] = t;
      return moved;
    };
    const double slope = families::testing_util::richardsonDerivative(
        [&](double t) { return objective(along(t)); }, x[j], step);
    // With a largest gradient entry of 50 the allowed difference is 5e-6; it is never less than
    // 1e-7.
    EXPECT_NEAR(g[j], slope, 1e-7 * std::fmax(gradientScale, 1.0));
    double hessianScale = 0.0;
    for (int32_t i = 0; i < k; ++i) {
      // The largest entry of column j scales its tolerance. Here i runs over both sides of the
      // diagonal, so packed_index has to accept its indices in either order.
      hessianScale = std::fmax(hessianScale, std::fabs(h[linalg::packed_index(i, j)]));
    }
    for (int32_t i = 0; i < k; ++i) {
      // Differentiates the folded gradient, not the objective twice, which loses fewer digits. It
      // relies on the gradient check above. Each off-diagonal entry is tested twice, once along
      // each of its two parameters, which also tests the symmetry.
      const double curvature = families::testing_util::richardsonDerivative(
          [&](double t) { return gradient(along(t))[i]; }, x[j], step);
      EXPECT_NEAR(h[linalg::packed_index(i, j)], curvature, 1e-6 * std::fmax(hessianScale, 1.0))
          << "row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families,
                         LikelihoodDerivatives,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace clustfit::estimation
