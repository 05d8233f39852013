// fitModel on small constructed data with references computed independently (numpy least
// squares and the normal log likelihood): an aliased design column, a fixed normal scale, the
// AICC of a sample of k + 1 observations, the resolved model record, and a worker fault.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/host/message_codes.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;

// x3 = x1 + x2 exactly in the data (up to the rounding of the decimals).
constexpr const char* kAliasedData =
    "x1,x2,x3,y\n0.5,3.0,3.5,2.1\n1.2,1.0,2.2,3.9\n2.3,4.0,6.3,5.2\n3.1,1.0,4.1,5.8\n"
    "4.0,5.0,9.0,8.9\n5.2,9.0,14.2,12.1\n6.1,2.0,8.1,9.7\n7.4,6.0,13.4,14.2\n8.0,5.0,13.0,13.5\n"
    "9.3,3.0,12.3,14.9\n10.1,5.0,15.1,16.2\n11.6,8.0,19.6,20.3\n";

std::string writeData(const std::string& name, const std::string& contents) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << contents;
  return path;
}

FixtureRequest request(const std::string& name,
                       const std::string& csv,
                       std::vector<std::string> effects,
                       int32_t distribution) {
  FixtureRequest r;
  r.path = writeData(name, csv);
  r.response = "y";
  r.effects = std::move(effects);
  r.distribution = distribution;
  return r;
}

void expectRelative(double actual, double expected, double tolerance) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected));
}

TEST(FitModel, AliasedColumnIsMarkedAndTheRestFitted) {
  FixtureProvider provider(request("aliased.csv", kAliasedData, {"x1", "x2", "x3"}, 0));
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/0, /*link=*/1, /*threads=*/2);
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  ASSERT_EQ(harness.readObservations(), 0);
  ASSERT_EQ(harness.fitModel(), 0);
  const CfEstimatesView* view = harness.estimates();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view->activeParameters, 4), "1110");
  EXPECT_EQ(view->parameterCount, 4);  // three estimable columns and the variance
  EXPECT_EQ(view->freeScale, 1);
  // numpy: least squares on (1, x1, x2); ML variance RSS / N; standard errors from
  // sigma^2 (X'X)^-1 and sqrt(2 sigma^4 / N).
  const double estimates[] = {0.9091104848718392, 1.3456599143615846, 0.4482552321819404, 0.0};
  const double errors[] = {0.32955096580378634, 0.04974090262993733, 0.07105571730820875, 0.0};
  for (int32_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(view->columnEstimates[j], estimates[j], 1e-9);
    EXPECT_NEAR(view->columnStandardErrors[j], errors[j], 1e-8);
  }
  expectRelative(view->scale, 0.26405047993343145, 1e-9);
  expectRelative(view->scaleStandardError, 0.10779815702898596, 1e-7);
  const CfFitStatistics& s = view->fitStatistics;
  expectRelative(s.minus2LogLikelihood, 18.075145009967084, 1e-10);
  expectRelative(s.aic, 26.075145009967084, 1e-10);
  expectRelative(s.aicc, 31.789430724252796, 1e-10);
  expectRelative(s.bic, 28.014771609119087, 1e-10);
  expectRelative(s.deviance, 3.1686057592011774, 1e-9);
  expectRelative(s.pearsonChiSquare, 3.1686057592011774, 1e-9);
  EXPECT_EQ(s.degreesOfFreedom, 9.0);  // N - 3 estimable columns
  expectRelative(s.scale, 0.26405047993343145, 1e-9);
}

TEST(FitModel, FixedNormalScaleHasNoScaleParameter) {
  FixtureProvider provider(request("fixed.csv", kAliasedData, {"x1", "x2"}, 0));
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/0, /*link=*/1, /*threads=*/1);
  options.fixedScale = 1;
  options.scaleValue = 4.0;
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  ASSERT_EQ(harness.readObservations(), 0);
  ASSERT_EQ(harness.fitModel(), 0);
  const CfEstimatesView* view = harness.estimates();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->parameterCount, 3);
  EXPECT_EQ(view->freeScale, 0);
  EXPECT_TRUE(isMissing(view->scale));
  // numpy: the same coefficients with the known variance 4: 4 (X'X)^-1.
  const double errors[] = {1.282652771272895, 0.19359769269160892, 0.27655756522474206};
  for (int32_t j = 0; j < 3; ++j) expectRelative(view->standardErrors[j], errors[j], 1e-8);
  expectRelative(view->parameters[1], 1.3456599143615846, 1e-9);
  expectRelative(view->fitStatistics.minus2LogLikelihood, 39.48220857015113, 1e-10);
  expectRelative(view->fitStatistics.aic, 45.48220857015113, 1e-10);
  EXPECT_EQ(view->fitStatistics.scale, 4.0);
}

// N = 4 observations and k = 3 parameters: M = max(N, k + 2) = 5, AICC = -2LL + 2k M / 1.
TEST(FitModel, AiccOfKPlusOneObservationsUsesKPlusTwo) {
  FixtureProvider provider(request(
      "small.csv", "x1,y\n0.5,2.1\n1.2,3.9\n2.3,5.2\n3.1,5.8\n", {"x1"}, /*distribution=*/0));
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/0, /*link=*/1, /*threads=*/1);
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  ASSERT_EQ(harness.readObservations(), 0);
  ASSERT_EQ(harness.fitModel(), 0);
  const CfFitStatistics& s = harness.estimates()->fitStatistics;
  expectRelative(s.minus2LogLikelihood, 2.850235920734411, 1e-9);
  expectRelative(s.aicc, 32.85023592073441, 1e-10);
}

TEST(FitModel, ModelRecordHoldsTheResolvedModel) {
  FixtureRequest r = request("binary.csv", "x,y\n1,a\n2,b\n3,a\n4,b\n5,b\n6,a\n7,b\n", {"x"}, 2);
  r.classResponse = true;
  r.eventLevel = "b";
  FixtureProvider provider(r);
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/2, /*link=*/0, /*threads=*/1);
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  ASSERT_EQ(harness.readObservations(), 0);
  ASSERT_EQ(harness.fitModel(), 0);
  const CfModelSpecRecord* spec = harness.modelSpec();
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->distribution, 3);  // a two-level binary response is fitted as binomial
  EXPECT_EQ(spec->link, 2);          // the default logit
  EXPECT_EQ(spec->canonicalLink, 1);
  EXPECT_EQ(spec->freeScale, 0);
  EXPECT_EQ(spec->designColumns, 2);
  EXPECT_EQ(spec->parameterCount, 2);
  EXPECT_EQ(spec->fullRank, 1);
}

// A covariate of 1e200 overflows the cross products of the starting values (W x x') in the
// worker that holds it: the task ends with CLUSTFIT_EXCEPTION, reported once at severity 4,
// the fit stops with -1, and the workers stay alive for the next run of the instance.
TEST(FitModel, WorkerOverflowIsReportedOnceAndTheWorkersLive) {
  FixtureProvider provider(request("overflow.csv",
                                   "x,y\n1,2\n2,3\n3,5\n1e200,4\n4,6\n5,9\n6,12\n7,15\n",
                                   {"x"},
                                   /*distribution=*/1));
  ASSERT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(/*distribution=*/1, /*link=*/4, /*threads=*/2);
  options.dataProvider = provider.provider();
  FitHarness harness;
  harness.create(options);
  for (int32_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(harness.readObservations(), 0);
    EXPECT_EQ(harness.fitModel(), -1);
    EXPECT_EQ(harness.messageCount(CLUSTFIT_EXCEPTION, CLUSTFIT_SEVERITY_ERROR), run);
    EXPECT_EQ(harness.messageCount(CLUSTMSG_NOMEMORY, CLUSTFIT_SEVERITY_ERROR), 0);
    EXPECT_EQ(harness.worstSeverity(), CLUSTFIT_SEVERITY_ERROR);
    // The row of 1e200 is the fourth of eight: the first worker's.
    EXPECT_EQ(harness.state()->workerSlots[0].faultFlag, 1);
    EXPECT_EQ(harness.state()->workerSlots[1].faultFlag, 0);
    harness.reset();
  }
}

}  // namespace
}  // namespace clustfit::estimation
