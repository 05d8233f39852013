// The initial model end to end in-process: every reference case of the fixtures (all
// distributions, the links identity, logit, probit, log, complementary log-log and power(-2);
// log-log from an own reference) read from its CSV through a real instance and compared with
// the reference maximum-likelihood fit: estimates, observed-information standard errors, scale
// and, without a subject, the fit statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/estimation/fixture_cases_test_util.h"
#include "hostkernel/record_extension.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureCase;
using testing::FixtureProvider;
using testing::FixtureRequest;

// Tolerances of the fixtures: estimates 1e-6 x max(|expected|, its standard error), standard
// errors and scale 1e-5 relative, fit statistics 1e-7 relative.
constexpr double kEstimateTolerance = 1e-6;
constexpr double kErrorTolerance = 1e-5;
constexpr double kStatisticTolerance = 1e-7;

// The numbers are the engine's distribution codes; requestFor relies on 2 being binary. An unknown
// name gives -1, which is passed on unchecked to the request and the options.
int32_t distributionCode(std::string_view name) {
  if (name == "normal") return 0;
  if (name == "poisson") return 1;
  if (name == "binary") return 2;
  if (name == "binomial") return 3;
  if (name == "gamma") return 4;
  if (name == "igaussian") return 5;
  if (name == "negbin") return 6;
  return -1;
}

// The codes start at 1, unlike those of the distributions, and an unknown name again gives -1.
int32_t linkCode(std::string_view name) {
  if (name == "identity") return 1;
  if (name == "logit") return 2;
  if (name == "probit") return 3;
  if (name == "log") return 4;
  if (name == "cloglog") return 5;
  if (name == "loglog") return 6;
  if (name == "reciprocal") return 7;
  if (name == "power-2") return 8;
  return -1;
}

FixtureRequest requestFor(const FixtureCase& c) {
  FixtureRequest request;
  request.path = testing::fixturePath(c.data);
  request.response = c.response;
  request.trials = c.trials;
  request.classVariables = c.classVariables;
  request.effects = c.effects;
  request.intercept = c.intercept;
  request.distribution = distributionCode(c.distribution);
  // Only a binary response without a trials variable is read as a class variable, whose event is
  // picked by eventLevel. Events/trials data stay numeric.
  request.classResponse = request.distribution == 2 && c.trials.empty();
  request.eventLevel = c.eventLevel;
  request.subject = c.subject;
  request.weight = c.weight;
  request.frequency = c.frequency;
  request.offset = c.offset;
  return request;
}

FitOptions optionsFor(const FixtureCase& c, CfDataProvider* provider, int32_t threads) {
  FitOptions options =
      testing::hostOptions(distributionCode(c.distribution), linkCode(c.link), threads);
  // The subject alone decides whether the case is fitted as repeated, and then with an
  // exchangeable structure. The comparison below still concerns the initial model only.
  const bool repeated = !c.subject.empty();
  options.repeated = repeated ? 1 : 0;
  options.corrType = repeated ? CLUSTFIT_CORR_EXCHANGEABLE : CLUSTFIT_CORR_INDEPENDENT;
  options.eventsTrials = c.trials.empty() ? 0 : 1;
  options.noIntercept = c.intercept ? 0 : 1;
  // The options keep a bare pointer, so the provider has to outlive the harness that reads through
  // it; fitCase declares the provider first for that reason.
  options.dataProvider = provider;
  return options;
}

// What a fit of a case leaves, copied out of the instance.
struct Outcome {
  // -100 marks a step that was not reached. Each early return in fitCase leaves it in place, and
  // the status assertions of expectMatches then fail.
  int32_t readStatus = -100;
  int32_t fitStatus = -100;
  int64_t observationsUsed = 0;
  std::string active;
  std::vector<double> estimates;
  std::vector<double> errors;
  double scale = 0.0;
  CfFitStatistics statistics{};
};

Outcome fitCase(const FixtureCase& c, int32_t threads) {
  Outcome outcome;
  FixtureProvider provider(requestFor(c));
  EXPECT_TRUE(provider.ok()) << provider.error();
  // A fatal gtest assertion cannot be used in a function that returns a value, so the expectation
  // records the failure and this return stops the case.
  if (!provider.ok()) return outcome;
  FitHarness harness;
  if (harness.create(optionsFor(c, provider.provider(), threads)) == nullptr) return outcome;
  outcome.readStatus = harness.readObservations();
  if (outcome.readStatus != 0) return outcome;
  outcome.fitStatus = harness.fitModel();
  outcome.observationsUsed = harness.state()->intake.totals.observationsUsed;
  const CfEstimatesView* view = harness.estimates();
  // Here fitStatus may already be 0, but the estimates stay empty and the size assertion in
  // expectMatches catches it.
  if (view == nullptr || view->columnEstimates == nullptr) return outcome;
  // The view belongs to the harness, which is destroyed on return, so the arrays are copied. The
  // length is given explicitly, one flag character per design column.
  outcome.active.assign(view->activeParameters, static_cast<size_t>(view->designColumns));
  outcome.estimates.assign(view->columnEstimates, view->columnEstimates + view->designColumns);
  if (view->columnStandardErrors != nullptr) {
    outcome.errors.assign(view->columnStandardErrors,
                          view->columnStandardErrors + view->designColumns);
  }
  outcome.scale = view->scale;
  outcome.statistics = view->fitStatistics;
  return outcome;
}

void expectRelative(double actual, double expected, double tolerance, const char* what) {
  // An expected value of 0 leaves no room and asks for an exact 0. A NaN on either side fails,
  // since the comparison is then false.
  EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected))
      << what << ": actual " << actual << " expected " << expected;
}

void expectMatches(const FixtureCase& c) {
  const testing::ExpectedInitialModel& want = c.initialModel;
  // Two threads are requested, so the fit can also exercise the folding of sums over worker slots.
  const Outcome outcome = fitCase(c, /*threads=*/2);
  ASSERT_EQ(outcome.readStatus, 0);
  ASSERT_EQ(outcome.fitStatus, 0);
  EXPECT_EQ(outcome.observationsUsed, c.observationsUsed);
  // The size checks are fatal because the loop indexes these vectors by the reference's columns.
  ASSERT_EQ(outcome.estimates.size(), want.parameters.size());
  ASSERT_EQ(outcome.errors.size(), want.parameters.size());
  for (size_t j = 0; j < want.parameters.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "column " << j);
    const testing::ExpectedParameter& expected = want.parameters[j];
    EXPECT_EQ(outcome.active[j], expected.aliased ? '0' : '1');
    // The standard error steps in for estimates close to 0, where a relative bound would be too
    // tight: estimate -0.129 with standard error 0.216 allows a difference of 2.16e-7. An aliased
    // column with both at 0 must match exactly.
    const double scale = std::fmax(std::fabs(expected.estimate), expected.standardError);
    EXPECT_LE(std::fabs(outcome.estimates[j] - expected.estimate), kEstimateTolerance * scale)
        << "estimate " << outcome.estimates[j] << " expected " << expected.estimate;
    if (expected.aliased) {
      EXPECT_EQ(outcome.errors[j], 0.0);
    } else {
      expectRelative(outcome.errors[j], expected.standardError, kErrorTolerance, "standard error");
    }
  }
  // A NaN in the reference stands for a scale that is not estimated, and the engine must then give
  // its own missing value.
  if (std::isnan(want.scale)) {
    EXPECT_TRUE(isMissing(outcome.scale));
  } else {
    expectRelative(outcome.scale, want.scale, kErrorTolerance, "scale");
  }
  if (want.statistics) {
    const CfFitStatistics& s = outcome.statistics;
    const testing::ExpectedStatistics& e = *want.statistics;
    expectRelative(
        s.minus2LogLikelihood, e.minus2LogLikelihood, kStatisticTolerance, "-2 log likelihood");
    expectRelative(s.aic, e.aic, kStatisticTolerance, "AIC");
    expectRelative(s.aicc, e.aicc, kStatisticTolerance, "AICC");
    expectRelative(s.bic, e.bic, kStatisticTolerance, "BIC");
    expectRelative(s.deviance, e.deviance, kStatisticTolerance, "deviance");
    expectRelative(
        s.pearsonChiSquare, e.pearsonChiSquare, kStatisticTolerance, "Pearson chi-square");
  } else {
    // When the reference has no statistics, -2 log likelihood is checked to be missing and the
    // others are not looked at.
    EXPECT_TRUE(isMissing(outcome.statistics.minus2LogLikelihood));
  }
}

// The parameter is an index into fixtureCases(), which serves both the test body and caseName.
class InitialModelFixture : public ::testing::TestWithParam<size_t> {};

TEST_P(InitialModelFixture, MatchesReferenceFit) {
  expectMatches(testing::fixtureCases()[GetParam()]);
}

// The log-log link, which no fixture case uses: the reference is the maximum-likelihood fit by
// Newton-Raphson to machine precision (numpy, mu = exp(-exp(-eta))), with the inverse observed
// information and the binary log likelihood.
TEST(InitialModel, BinaryLogLogMatchesMaximumLikelihood) {
  FixtureCase c;
  c.id = "binary_loglog";
  c.data = "respiratory.csv";
  c.response = "outcome";
  c.classVariables = {"treat", "sex"};
  c.effects = {"treat", "sex", "age", "baseline"};
  c.distribution = "binary";
  c.link = "loglog";
  c.eventLevel = "1";
  c.observationsUsed = 444;
  // Seven design columns: the intercept, two levels each of treat and sex, then age and baseline.
  // The last level of each class variable is aliased, with estimate and error 0, which leaves five
  // active parameters.
  c.initialModel.parameters = {{-0.12940768657718993, 0.21571095909102928, false},
                               {0.8286086461890525, 0.15653885862534506, false},
                               {0.0, 0.0, true},
                               {0.0790368063500953, 0.18904252288033135, false},
                               {0.0, 0.0, true},
                               {-0.007957568205978772, 0.005605889882867358, false},
                               {1.4459648398002314, 0.17596336881905528, false}};
  c.initialModel.scale = testing::kNone;
  // The values can be checked by hand from -2 log likelihood 498.123, five parameters and 444
  // observations: AIC adds 10, AICC adds a further 60 / 438 = 0.137, and BIC adds 5 ln 444 =
  // 30.479 to the first value. The deviance equals -2 log likelihood because the saturated model
  // of a binary response has log likelihood 0.
  c.initialModel.statistics = testing::ExpectedStatistics{498.1230081697402,
                                                          508.1230081697402,
                                                          508.2599944711101,
                                                          528.6021309819014,
                                                          498.1230081697402,
                                                          435.89268936614894};
  expectMatches(c);
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  // gtest accepts only letters, digits and underscores in these names and wants them unique, so
  // the case ids must keep to that.
  return testing::fixtureCases()[info.param].id;
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         InitialModelFixture,
                         ::testing::Range<size_t>(0, testing::fixtureCases().size()),
                         caseName);

}  // namespace
}  // namespace clustfit::estimation
