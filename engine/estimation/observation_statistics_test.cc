// Per-observation statistics of one observation against values worked out by hand from the
// definitions (mean g^-1(x'b + offset), limits g^-1(eta -/+ z sqrt(x'Vx)), raw residual y - mu,
// Pearson residual (y - mu) / sqrt(V(mu)) times sqrt(w)), and the rules for what stays missing:
// the request flag, a missing covariate or offset, an unusable response, the events/trials bits,
// the 1e-16 and zero variance rules of the standard error, a weight that cannot be used. Then
// the entry point on a fit with missing responses: one record per observation read.
#include "engine/estimation/observation_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/estimation/gee_fit_test_util.h"
#include "engine/families/family_choice.h"
#include "hostkernel/faults.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation {
namespace {

constexpr double kZ = 1.959963984540054;  // Phi^-1(0.975)
// Relative for expected values above 1 in size, absolute below; see expectValue.
constexpr double kRelative = 1e-13;
// Expected values mark "missing" with a NaN, which expectValue turns into an isMissing check on
// the actual value.
const double kNone = std::numeric_limits<double>::quiet_NaN();  // expected missing

// The cases fill this by position, so the order of the fields must not change without changing
// every initializer.
struct Expected {
  double predicted;
  double lower;
  double upper;
  double pearson;
  double raw;
  double eta;
  double se;
};

// One observation together with the fit it is evaluated under. The first six fields are given by
// position in the cases; the rest have defaults that describe a requested observation with a clean
// status word, no offset and no weight.
struct Case {
  std::string name;
  int32_t distribution;
  int32_t link;
  std::vector<double> beta;        // over the two active columns
  std::vector<double> covariance;  // packed order 2
  std::vector<double> design;      // three columns; the last is aliased
  uint32_t status = 0;
  double y = 0.0;
  int32_t requested = 1;
  bool eventsTrials = false;
  double trials = 0.0;
  bool hasOffset = false;
  double offset = 0.0;
  bool hasWeight = false;
  double weight = 1.0;
  double negBinK = 0.0;
  Expected expected{};
};

// Builds the model and inputs by hand and runs fillObservationRecord once, without a fit or a
// provider. `work` must hold two doubles, one for each active column.
ObservationStatRecord evaluate(const Case& c, std::vector<double>* work) {
  families::FamilySelection family{};
  families::chooseFamily({c.distribution, c.link, false, 0, 0, 3}, &family);
  ObservationModel model{};
  model.distribution = family.distribution;
  model.invLink = family.ops.invLinkFn;
  model.designColumns = 3;
  // The third design column is inactive, so its value must have no effect on any result.
  model.parameterActive = "110";
  model.activeCount = 2;
  model.beta = c.beta.data();
  model.covariance = c.covariance.data();
  model.z = kZ;
  model.meanEpsilon = 1e-12;
  model.negBinK = c.negBinK;
  model.hasOffset = c.hasOffset;
  model.hasWeight = c.hasWeight;
  model.eventsTrials = c.eventsTrials;
  model.work = work->data();
  ObservationInputs in{};
  in.statusWord = c.status;
  in.design = c.design.data();
  in.y = c.y;
  in.trials = c.trials;
  // Without an offset variable the input is missing, as in the real pass, so reading it despite
  // hasOffset being false would show up in the results. The weight below is treated alike.
  in.offset = c.hasOffset ? c.offset : missingValue();
  in.weight = c.hasWeight ? c.weight : missingValue();
  ObservationStatRecord record{};
  record.requested = c.requested;
  fillObservationRecord(model, in, &record);
  return record;
}

void expectValue(const std::string& what, double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(isMissing(actual)) << what << " = " << actual << ", expected missing";
  } else {
    // A failed ASSERT leaves only this helper, so the caller still checks the other fields of the
    // case.
    ASSERT_FALSE(isMissing(actual)) << what << " is missing, expected " << expected;
    EXPECT_NEAR(actual, expected, kRelative * std::max(1.0, std::fabs(expected))) << what;
  }
}

const double kM = missingValue();
// Must stay above the expectations that use it, since these constants are initialized from top to
// bottom.
const double kE = std::exp(1.0);
// Poisson/log fit used by several cases: eta = 0.5 + 0.25 * 2 = 1, x'Vx = 0.04 + 4 * 0.01 +
// 4 * 0.02 = 0.16.
const std::vector<double> kBeta = {0.5, 0.25};
// Packed as V11, V12, V22. The off-diagonal 0.01 counts twice in x'Vx, which is where the factor 4
// = 2 * 1 * 2 above comes from.
const std::vector<double> kCovariance = {0.04, 0.01, 0.02};
// The 99 sits in the inactive column; counting it would spoil eta visibly.
const std::vector<double> kDesign = {1.0, 2.0, 99.0};
// The standard error is sqrt(0.16) = 0.4. The Poisson variance equals the mean, so the Pearson
// residual divides by sqrt(e), giving about 0.78.
const Expected kPoissonAtFour = {kE,
                                 std::exp(1.0 - 0.4 * kZ),
                                 std::exp(1.0 + 0.4 * kZ),
                                 (4.0 - kE) / std::sqrt(kE),
                                 4.0 - kE,
                                 1.0,
                                 0.4};
const Expected kAllMissing = {kNone, kNone, kNone, kNone, kNone, kNone, kNone};
// A response that cannot be used costs the two residuals only; the prediction and its limits stay.
const Expected kNoResiduals = {
    kE, std::exp(1.0 - 0.4 * kZ), std::exp(1.0 + 0.4 * kZ), kNone, kNone, 1.0, 0.4};

std::vector<Case> cases() {
  std::vector<Case> list;
  // The base case, distribution 1 with link 4 and y = 4. Most cases below copy it and change one
  // condition, so that only the affected expectations need restating.
  const auto poisson = [](std::string name) {
    Case c{std::move(name), 1, 4, kBeta, kCovariance, kDesign};
    c.y = 4.0;
    c.expected = kPoissonAtFour;
    return c;
  };
  list.push_back(poisson("PoissonLog"));
  {
    Case c = poisson("MissingCovariateGivesAllMissing");
    c.status = CLUSTFIT_STATUS_COVARIATE_MISSING;
    c.expected = kAllMissing;
    list.push_back(c);
  }
  {
    Case c = poisson("NoRequestGivesAllMissing");
    c.requested = 0;
    c.expected = kAllMissing;
    list.push_back(c);
  }
  {
    Case c = poisson("MissingResponseKeepsThePrediction");
    c.status = CLUSTFIT_STATUS_RESPONSE_MISSING | CLUSTFIT_STATUS_RESPONSE_INVALID;
    c.y = kM;
    c.expected = kNoResiduals;
    list.push_back(c);
  }
  {
    Case c = poisson("UnusableResponseBitDropsResiduals");
    // Here y keeps its value of 4, so the status bit alone must suppress the residuals.
    c.status = CLUSTFIT_STATUS_RESPONSE_INVALID;
    c.expected = kNoResiduals;
    list.push_back(c);
  }
  {
    Case c = poisson("WeightScalesThePearsonResidual");
    c.hasWeight = true;
    c.weight = 4.0;
    // The weight enters as sqrt(4) = 2. The raw residual is not weighted.
    c.expected.pearson = 2.0 * (4.0 - kE) / std::sqrt(kE);
    list.push_back(c);
  }
  {
    Case c = poisson("WeightThatIsNotPositiveLeavesPearsonMissing");
    c.hasWeight = true;
    c.weight = 0.0;
    // Only the Pearson residual is lost; the raw one still equals 4 - e.
    c.expected.pearson = kNone;
    list.push_back(c);
  }
  {
    Case c = poisson("OffsetEntersTheLinearPredictor");
    c.hasOffset = true;
    // An offset of log 2 doubles the mean to 2e and shifts eta, while the standard error stays at
    // 0.4.
    c.offset = std::log(2.0);
    const double eta = 1.0 + std::log(2.0);
    c.expected = {2.0 * kE,
                  std::exp(eta - 0.4 * kZ),
                  std::exp(eta + 0.4 * kZ),
                  (4.0 - 2.0 * kE) / std::sqrt(2.0 * kE),
                  4.0 - 2.0 * kE,
                  eta,
                  0.4};
    list.push_back(c);
  }
  {
    Case c = poisson("MissingOffsetGivesAllMissing");
    c.hasOffset = true;
    c.offset = kM;
    c.status = CLUSTFIT_STATUS_OFFSET_MISSING;
    c.expected = kAllMissing;
    list.push_back(c);
  }
  {
    Case c = poisson("TinyVarianceGivesZeroStandardError");
    // x'Vx is 1e-17: positive, but below the 1.11e-16 threshold, so the standard error is 0 and
    // both limits fall on the mean. The design and beta are changed together to keep eta at 1, so
    // the expected mean and residuals still hold.
    c.covariance = {1e-17, 0.0, 0.0};
    c.design = {1.0, 0.0, 0.0};
    c.beta = {1.0, 0.0};
    c.expected.se = 0.0;
    c.expected.lower = kE;
    c.expected.upper = kE;
    list.push_back(c);
  }
  {
    Case c = poisson("ZeroVarianceGivesNoStandardErrorOrLimits");
    // Exactly zero is treated differently from tiny: there is no standard error at all, and so no
    // limits.
    c.covariance = {0.0, 0.0, 0.0};
    c.expected.se = kNone;
    c.expected.lower = kNone;
    c.expected.upper = kNone;
    list.push_back(c);
  }
  {
    Case c = poisson("MeanBelowEpsilonHasNoPearsonResidual");
    // Eta is -40 and the mean about 4e-18, below the meanEpsilon of 1e-12 set in evaluate. The
    // variance is then missing, but the mean, limits and raw residual are still given.
    c.beta = {-40.0, 0.0};
    c.y = 1.0;
    const double mu = std::exp(-40.0);
    c.expected = {
        mu, std::exp(-40.0 - 0.4 * kZ), std::exp(-40.0 + 0.4 * kZ), kNone, 1.0 - mu, -40.0, 0.4};
    list.push_back(c);
  }
  {
    // Trials 4, events 3 at mu = 0.5: raw 3/4 - 1/2, Pearson (3 - 2) / sqrt(0.25 * 4) = 1.
    Case c{"EventsTrialsResiduals", 2, 2, {0.0, 0.0}, {0.0, 0.0, 0.0}, kDesign};
    c.eventsTrials = true;
    c.y = 3.0;
    c.trials = 4.0;
    // The covariance is all zero, so the limits and the standard error are expected missing here
    // as well.
    c.expected = {0.5, kNone, kNone, 1.0, 0.25, 0.0, kNone};
    list.push_back(c);
  }
  {
    // Copies the events/trials case just pushed, so this block must directly follow it.
    Case c = list.back();
    c.name = "TrialsBitDropsEventsTrialsResiduals";
    c.status = CLUSTFIT_STATUS_TRIALS_INVALID;
    c.expected.pearson = kNone;
    c.expected.raw = kNone;
    list.push_back(c);
  }
  {
    // Gamma with the reciprocal link: eta = 2, mu = 1/2; a decreasing link puts the lower
    // limit above the upper one. V(mu) = mu^2.
    Case c{"ReciprocalLinkLimitsAsComputed", 4, 7, {1.0, 0.5}, kCovariance, kDesign};
    c.y = 1.0;
    // The limits are 1 / 1.216 = 0.822 and 1 / 2.784 = 0.359, in that order. The variance is 0.25,
    // so the Pearson residual is 0.5 / 0.5 = 1.
    c.expected = {0.5, 1.0 / (2.0 - 0.4 * kZ), 1.0 / (2.0 + 0.4 * kZ), 0.5 / 0.5, 0.5, 2.0, 0.4};
    list.push_back(c);
  }
  {
    // Negative binomial, k = 0.5, weight 2: V = mu + (k/w) mu^2, no sqrt(w) factor.
    Case c = poisson("NegativeBinomialWeightInVariance");
    c.distribution = 6;
    c.negBinK = 0.5;
    c.hasWeight = true;
    c.weight = 2.0;
    // k / w is 0.5 / 2 = 0.25. A further factor of sqrt(2) would mean that the weight had been
    // counted twice.
    c.expected.pearson = (4.0 - kE) / std::sqrt(kE + 0.25 * kE * kE);
    list.push_back(c);
  }
  {
    // Normal identity: eta = mu = 1; y = 3; V = 1 and a weight of 9 triples the residual.
    Case c{"NormalIdentityWeighted", 0, 1, kBeta, kCovariance, kDesign};
    c.y = 3.0;
    c.hasWeight = true;
    c.weight = 9.0;
    // The raw residual is 3 - 1 = 2, and the Pearson one is 2 * sqrt(9) = 6.
    c.expected = {1.0, 1.0 - 0.4 * kZ, 1.0 + 0.4 * kZ, 6.0, 2.0, 1.0, 0.4};
    list.push_back(c);
  }
  {
    // The status word stays 0, so the missing value has to be found by the test of each active x
    // in linearPredictor.
    Case c{"MissingActiveValueGivesAllMissing", 0, 1, kBeta, kCovariance, {1.0, kM, 0.0}};
    c.y = 3.0;
    c.expected = kAllMissing;
    list.push_back(c);
  }
  return list;
}

TEST(ObservationRecord, MatchesTheDefinitions) {
  for (const Case& c : cases()) {
    // Names the case in any failure message, since all cases share one test body.
    SCOPED_TRACE(c.name);
    std::vector<double> work(2, 0.0);
    const ObservationStatRecord r = evaluate(c, &work);
    expectValue("predicted", r.predicted, c.expected.predicted);
    expectValue("lower", r.lower, c.expected.lower);
    expectValue("upper", r.upper, c.expected.upper);
    expectValue("pearson", r.pearsonResidual, c.expected.pearson);
    expectValue("raw", r.rawResidual, c.expected.raw);
    expectValue("linear predictor", r.linearPredictor, c.expected.eta);
    expectValue("standard error", r.linearPredictorSe, c.expected.se);
  }
}

// The model is set up here instead of through evaluate, which starts a new record on each call and
// so could not show values left over from an earlier one.
TEST(ObservationRecord, EveryValueStartsMissingForEachObservation) {
  // A record left with values of an earlier observation is cleared before the next.
  std::vector<double> work(2, 0.0);
  families::FamilySelection family{};
  families::chooseFamily({1, 4, false, 0, 0, 3}, &family);
  ObservationModel model{};
  model.distribution = family.distribution;
  model.invLink = family.ops.invLinkFn;
  model.designColumns = 3;
  model.parameterActive = "110";
  model.activeCount = 2;
  model.beta = kBeta.data();
  model.covariance = kCovariance.data();
  model.z = kZ;
  model.meanEpsilon = 1e-12;
  model.work = work.data();
  ObservationStatRecord record{};
  record.requested = 1;
  ObservationInputs in{};
  in.design = kDesign.data();
  in.y = 4.0;
  fillObservationRecord(model, in, &record);
  // Makes sure that there is something to clear; without it the checks below could pass on a
  // record that was never filled.
  ASSERT_FALSE(isMissing(record.pearsonResidual));
  in.statusWord = CLUSTFIT_STATUS_COVARIATE_MISSING;
  fillObservationRecord(model, in, &record);
  EXPECT_TRUE(isMissing(record.predicted));
  EXPECT_TRUE(isMissing(record.pearsonResidual));
  EXPECT_TRUE(isMissing(record.linearPredictorSe));
}

// Collects what the entry point hands over.
struct Received {
  ObservationStatHost host{};
  int64_t records = 0;
  int64_t predicted = 0;  // records with a mean
  int64_t residuals = 0;  // records with both residuals
  int64_t allMissing = 0;
  // Starts true and is only ever combined with &=, so one mismatch in the pass is enough to make
  // it false.
  bool argumentsMatch = true;  // the extra arguments repeat the record's mean and eta

  // A static function, as the host interface takes a plain callback; the object is found again
  // through self->host.
  static void receive(ObservationStatHost* self,
                      const ObservationStatRecord* record,
                      double predicted,
                      double linearPredictor) {
    auto* r = static_cast<Received*>(self->host);
    ++r->records;
    r->predicted += isMissing(record->predicted) ? 0 : 1;
    r->residuals += !isMissing(record->rawResidual) && !isMissing(record->pearsonResidual);
    r->allMissing += isMissing(record->predicted) && isMissing(record->lower) &&
                     isMissing(record->upper) && isMissing(record->linearPredictor) &&
                     isMissing(record->linearPredictorSe) && isMissing(record->rawResidual) &&
                     isMissing(record->pearsonResidual);
    // Two missing values are accepted as equal before == is tried, so the result does not depend
    // on how missing values compare.
    const auto same = [](double a, double b) { return (isMissing(a) && isMissing(b)) || a == b; };
    r->argumentsMatch &=
        same(predicted, record->predicted) && same(linearPredictor, record->linearPredictor);
  }
  // The host keeps a pointer to this object, so a copy would still count into the original. The
  // tests pass it by address.
  Received() {
    host.host = this;
    host.receive = &receive;
  }
};

TEST(ObservationStatistics, OneRecordPerObservationRead) {
  // Muscatine: 14568 rows, of which 4712 have no response; binary cloglog, AR(1).
  testing::GeeRequest r;
  r.data.path = testing::testDataPath("muscatine.csv");
  r.data.response = "obese";
  r.data.classVariables = {"gender"};
  r.data.effects = {"gender", "agec"};
  r.data.distribution = 2;
  r.data.classResponse = true;
  r.data.eventLevel = "yes";
  r.data.subject = "id";
  r.data.within = "occasion";
  r.distribution = 2;
  r.link = 5;
  r.corrType = CLUSTFIT_CORR_AR1;
  r.corrParam = 1;
  testing::GeeFit fit(r, 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  EngineInstance* instance = fit.state()->instance;
  // Runs one whole pass with a fresh record. The request flag is set once and holds for every
  // observation, as clearing a record leaves it alone.
  const auto statistics = [&](Received* received, int32_t requested) {
    ObservationStatRecord record{};
    record.requested = requested;
    return kernel::runGuarded(
        [&] {
          return instance->entryPoints->observationStatistics(instance, &received->host, &record);
        },
        nullptr);
  };
  // The test provider marks every row it cannot use as a missing covariate (0x20): those come
  // all missing, the others complete.
  Received all;
  ASSERT_EQ(statistics(&all, 1), 0);
  EXPECT_EQ(all.records, 14568);
  // 14568 - 4712 = 9856 complete records. Together with the 4712 that are all missing they account
  // for every row, so none is filled in part.
  EXPECT_EQ(all.predicted, 14568 - 4712);
  EXPECT_EQ(all.residuals, 14568 - 4712);
  EXPECT_EQ(all.allMissing, 4712);
  EXPECT_TRUE(all.argumentsMatch);

  Received none;
  ASSERT_EQ(statistics(&none, 0), 0);
  // The callback still runs for each row without a request; only the values are withheld.
  EXPECT_EQ(none.records, 14568);
  EXPECT_EQ(none.allMissing, 14568) << "nothing is formed without the request flag";

  // The null host is refused before any data are read.
  EXPECT_EQ(instance->entryPoints->observationStatistics(instance, nullptr, nullptr),
            CLUSTFIT_HOST_INVALID);
}

}  // namespace
}  // namespace clustfit::estimation
