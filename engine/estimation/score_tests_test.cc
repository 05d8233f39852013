// Score tests through the entry point on real fits: the statistic of a four-level class effect
// and of a slope against the fixtures' references (an independent numpy implementation), the
// classical statistic (RSS0 - RSS1) / phi of a normal model without a subject, the call
// protocol and result items, the fit left as it was after every test, a refit that stops
// before convergence, and no tests after a dropout-weighted fit.
#include "engine/estimation/score_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/estimation/gee_fit_test_util.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "hostkernel/faults.h"

namespace clustfit::estimation {
namespace {

using testing::GeeFit;
using testing::GeeRequest;

constexpr double kRelative = 1e-5;  // the fixtures' tolerance for score statistics

// bint_logit_exch of the fixtures: events/trials of dose (4 levels), x and week, exchangeable.
// Design columns: Intercept, dose 0 .. 3, x, week.
GeeRequest binomialRequest() {
  GeeRequest r;
  r.data.path = testing::testDataPath("sim_binomial_et.csv");
  r.data.response = "events";
  r.data.trials = "trials";
  r.data.classVariables = {"dose"};
  r.data.effects = {"dose", "x", "week"};
  r.data.distribution = 3;
  r.data.subject = "id";
  r.distribution = 3;
  r.link = 2;
  r.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  r.eventsTrials = true;
  return r;
}

// [I | -1] of dose on its columns 1 to 4.
const std::vector<double> kDoseRows = {0, 1, 0, 0, -1, 0, 0,  //
                                       0, 0, 1, 0, -1, 0, 0,  //
                                       0, 0, 0, 1, -1, 0, 0};
const std::vector<double> kSlopeRow = {0, 0, 0, 0, 0, 1, 0};

// The entry points of a fitted instance, called as the host calls them (traps on).
class Tests {
 public:
  explicit Tests(GeeFit* fit) : instance_(fit->state()->instance) {}

  int32_t request(const std::vector<double>& rows, int32_t count, int32_t index) {
    EngineInstance* instance = instance_;
    const double* values = rows.empty() ? nullptr : rows.data();
    return kernel::runGuarded(
        [&] { return instance->entryPoints->scoreRequest(instance, values, count, index); },
        nullptr);
  }
  int32_t setup() { return request({}, 0, -1); }

  // Item `code` as doubles, or the query's status when it has no value.
  int32_t item(uint32_t code, std::vector<double>* values) {
    uint64_t size = 0;
    int32_t status = instance_->entryPoints->queryResult(instance_, code, nullptr, &size);
    if (status != 0) return status;
    values->assign(size / 8, 0.0);
    return instance_->entryPoints->queryResult(instance_, code, values->data(), &size);
  }

 private:
  EngineInstance* instance_;
};

void expectRelative(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, kRelative * std::fabs(expected)) << what;
}

TEST(ScoreTests, FourLevelClassEffectAndSlopeAgainstTheReference) {
  GeeFit fit(binomialRequest(), 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  Tests tests(&fit);
  ASSERT_EQ(tests.setup(), 0);
  ASSERT_EQ(tests.request(kDoseRows, 3, 1), 0);
  ASSERT_EQ(tests.request(kSlopeRow, 1, 2), 0);
  std::vector<double> df, p, chiSquare;
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &df), 0);
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_P, &p), 0);
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_CHISQ, &chiSquare), 0);
  ASSERT_EQ(df.size(), 4u);  // Intercept, dose, x, week
  EXPECT_EQ(df[1], 3.0);
  expectRelative(chiSquare[1], 15.6359534441035, "dose chi-square");
  expectRelative(p[1], 0.0013464719289376286, "dose p-value");
  EXPECT_EQ(df[2], 1.0);
  expectRelative(chiSquare[2], 21.810765355439376, "x chi-square");
  expectRelative(p[2], 3.0090705048083657e-06, "x p-value");
  EXPECT_EQ(df[3], 0.0);
  EXPECT_TRUE(isMissing(chiSquare[3]));
  EXPECT_TRUE(isMissing(p[3]));
}

TEST(ScoreTests, TheFitIsLeftAsItWas) {
  GeeFit fit(binomialRequest(), 1);
  ASSERT_EQ(fit.fitStatus(), 0);
  const CfGeeResults before = fit.gee();
  const int32_t k = before.parameterCount;
  const int64_t packed = linalg::packed_size(k);
  const auto copy = [](const double* x, int64_t n) { return std::vector<double>(x, x + n); };
  const std::vector<double> beta = copy(before.parameters, k);
  const std::vector<double> modelErrors = copy(before.modelStandardErrors, k);
  const std::vector<double> empiricalErrors = copy(before.empiricalStandardErrors, k);
  const std::vector<double> model = copy(before.modelCovariance, packed);
  const std::vector<double> empirical = copy(before.empiricalCovariance, packed);
  const std::vector<double> r = copy(before.workingCorrelation, linalg::packed_size(5));

  Tests tests(&fit);
  ASSERT_EQ(tests.setup(), 0);
  ASSERT_EQ(tests.request(kDoseRows, 3, 1), 0);
  ASSERT_EQ(tests.request(kSlopeRow, 1, 2), 0);
  const CfGeeResults& after = fit.gee();
  EXPECT_EQ(copy(after.parameters, k), beta);
  EXPECT_EQ(copy(after.modelStandardErrors, k), modelErrors);
  EXPECT_EQ(copy(after.empiricalStandardErrors, k), empiricalErrors);
  EXPECT_EQ(copy(after.modelCovariance, packed), model);
  EXPECT_EQ(copy(after.empiricalCovariance, packed), empirical);
  EXPECT_EQ(copy(after.workingCorrelation, linalg::packed_size(5)), r);
  EXPECT_EQ(after.scale, before.scale);
  EXPECT_EQ(after.exchangeableAlpha, before.exchangeableAlpha);
  EXPECT_EQ(after.iterations, before.iterations);
  EXPECT_EQ(after.converged, before.converged);
  EXPECT_EQ(fit.state()->estimation.constraintBasis, nullptr);
}

TEST(ScoreTests, CallsOutsideTheProtocolChangeNothing) {
  GeeFit fit(binomialRequest(), 1);
  ASSERT_EQ(fit.fitStatus(), 0);
  Tests tests(&fit);
  std::vector<double> values;
  EXPECT_EQ(tests.request(kSlopeRow, 1, 2), -1) << "before the setup";
  EXPECT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &values), CLUSTFIT_HOST_NO_VALUE);
  ASSERT_EQ(tests.setup(), 0);
  EXPECT_EQ(tests.request(kSlopeRow, 1, 4), -1) << "index E";
  EXPECT_EQ(tests.request(kSlopeRow, 1, -2), -1);
  EXPECT_EQ(tests.request(kSlopeRow, 0, 2), -1) << "no rows";
  EXPECT_EQ(tests.request({}, 1, 2), -1) << "no values";
  // A hypothesis on the aliased column alone has no active column.
  EXPECT_EQ(tests.request({0, 0, 0, 0, 1, 0, 0}, 1, 1), -1);
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &values), 0);
  EXPECT_EQ(values, std::vector<double>(4, 0.0));
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_CHISQ, &values), 0);
  for (const double v : values) EXPECT_TRUE(isMissing(v));
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_P, &values), 0);
  for (const double v : values) EXPECT_TRUE(isMissing(v));
}

TEST(ScoreTests, RefitThatStopsBeforeConvergenceGivesNoStatistic) {
  GeeFit fit(binomialRequest(), 1);
  ASSERT_EQ(fit.fitStatus(), 0);
  Tests tests(&fit);
  ASSERT_EQ(tests.setup(), 0);
  const int32_t warnings =
      fit.harness().messageCount(CLUSTMSG_GEECONVERGE_FAILURE, CLUSTFIT_SEVERITY_NOTE);
  fit.state()->options->maxIterations = 1;
  EXPECT_EQ(tests.request(kDoseRows, 3, 1), -1);
  EXPECT_EQ(fit.harness().messageCount(CLUSTMSG_GEECONVERGE_FAILURE, CLUSTFIT_SEVERITY_NOTE),
            warnings + 1);
  std::vector<double> values;
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_CHISQ, &values), 0);
  EXPECT_TRUE(isMissing(values[1]));
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &values), 0);
  EXPECT_EQ(values[1], 0.0);
  EXPECT_TRUE(fit.gee().converged) << "the fit's own convergence is kept";
}

TEST(ScoreTests, NoneAfterADropoutWeightedFit) {
  GeeFit fit(binomialRequest(), 1);
  ASSERT_EQ(fit.fitStatus(), 0);
  // The options copy as a fit with a missingness model leaves it.
  fit.state()->options->missModel = 1;
  Tests tests(&fit);
  EXPECT_EQ(tests.setup(), -1);
  EXPECT_EQ(tests.request(kSlopeRow, 1, 2), -1);
  std::vector<double> values;
  EXPECT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &values), CLUSTFIT_HOST_NO_VALUE);
  EXPECT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_CHISQ, &values), CLUSTFIT_HOST_NO_VALUE);
  EXPECT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_P, &values), CLUSTFIT_HOST_NO_VALUE);
}

// Least squares of y on the columns of x (n x m by rows): the residual sum of squares.
double residualSumOfSquares(const std::vector<double>& x, const std::vector<double>& y, size_t m) {
  const size_t n = y.size();
  std::vector<double> a(m * m, 0.0), b(m, 0.0);
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < m; ++i) {
      b[i] += x[r * m + i] * y[r];
      for (size_t j = 0; j < m; ++j) a[i * m + j] += x[r * m + i] * x[r * m + j];
    }
  }
  for (size_t col = 0; col < m; ++col) {  // Gauss-Jordan on the normal equations
    for (size_t r = 0; r < m; ++r) {
      if (r == col) continue;
      const double f = a[r * m + col] / a[col * m + col];
      for (size_t c = 0; c < m; ++c) a[r * m + c] -= f * a[col * m + c];
      b[r] -= f * b[col];
    }
  }
  double rss = 0.0;
  for (size_t r = 0; r < n; ++r) {
    double fitted = 0.0;
    for (size_t i = 0; i < m; ++i) fitted += x[r * m + i] * b[i] / a[i * m + i];
    rss += (y[r] - fitted) * (y[r] - fitted);
  }
  return rss;
}

TEST(ScoreTests, WithoutASubjectTheClassicalStatistic) {
  // y ~ x + g, normal, no subject: V is phi H^-1 with phi = RSS1 / (N - p), so the statistic of
  // g is (RSS0 - RSS1) / phi with RSS0 the fit without g, on 2 degrees of freedom.
  const std::vector<double> x = {0.5, 1.5, 2.0, -1.0, 0.3, 1.1, 0.8, -0.4, 2.2, 1.7, 0.1, -0.6};
  const std::vector<int32_t> g = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
  const std::vector<double> y = {1.2, 2.9, 3.1, -0.7, 1.4, 1.0, 2.6, 0.1, 4.0, 3.9, 0.2, -0.9};
  std::string csv = "x,g,y\n";
  std::vector<double> full, reduced;
  for (size_t i = 0; i < y.size(); ++i) {
    csv += std::to_string(x[i]) + ",g" + std::to_string(g[i]) + "," + std::to_string(y[i]) + "\n";
    full.insert(full.end(), {1.0, x[i], g[i] == 0 ? 1.0 : 0.0, g[i] == 1 ? 1.0 : 0.0});
    reduced.insert(reduced.end(), {1.0, x[i]});
  }
  const std::string path = ::testing::TempDir() + "score_glm.csv";
  std::ofstream(path) << csv;
  GeeRequest r;
  r.data.path = path;
  r.data.response = "y";
  r.data.classVariables = {"g"};
  r.data.effects = {"x", "g"};
  r.distribution = 0;
  r.link = 1;
  GeeFit fit(r, 1);
  ASSERT_EQ(fit.fitStatus(), 0);
  Tests tests(&fit);
  ASSERT_EQ(tests.setup(), 0);
  // Columns: Intercept, x, g0, g1, g2.
  ASSERT_EQ(tests.request({0, 0, 1, 0, -1, 0, 0, 0, 1, -1}, 2, 2), 0);
  const double rss1 = residualSumOfSquares(full, y, 4);
  const double rss0 = residualSumOfSquares(reduced, y, 2);
  const double t = (rss0 - rss1) / (rss1 / (12.0 - 4.0));
  std::vector<double> df, chiSquare, p;
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_DF, &df), 0);
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_CHISQ, &chiSquare), 0);
  ASSERT_EQ(tests.item(CLUSTFIT_RESULT_SCORE_P, &p), 0);
  EXPECT_EQ(df[2], 2.0);
  EXPECT_NEAR(chiSquare[2], t, 1e-8 * t);
  EXPECT_NEAR(p[2], std::exp(-t / 2.0), 1e-8);  // chi-square upper tail on 2 df
}

}  // namespace
}  // namespace clustfit::estimation
