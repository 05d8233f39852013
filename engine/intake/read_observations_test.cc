// Observation intake: the response rules, the level checks, the counts and sums (worked out by
// hand for small data sets), the design moments, the subject tree and the run's end statuses.
#include "engine/intake/read_observations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/response_value.h"
#include "engine/host/message_codes.h"
#include "engine/intake/fake_provider_test_util.h"
#include "engine/intake/fit_state_test_util.h"
#include "hostkernel/journal.h"

namespace clustfit::intake {
namespace {

using testing::FakeProvider;
using testing::FakeRow;
using testing::TestInstance;

// Passed as the distribution in the cases with events and trials. It is a plain literal, not a
// CLUSTFIT_DIST_ constant, so a change in the engine's numbering has to be carried over here by
// hand.
constexpr int32_t kBinomial = 3;

// Value-initializes the options, so the switches a test does not set, such as repeated,
// eventsTrials, designMoments and missModel, start out off. Tests that need one turn it on in the
// returned copy.
FitOptions optionsFor(int32_t distribution) {
  FitOptions options{};
  options.distribution = distribution;
  options.corrType = CLUSTFIT_CORR_INDEPENDENT;
  return options;
}

// Fills two design columns, an intercept of 1 and x, so a provider using these rows must be told
// setDesignColumns(2). Weight and frequency keep the row's defaults, which count as 1 in the sums
// expected below.
FakeRow numericRow(double y, double x = 1.0) {
  FakeRow row;
  row.design = {1.0, x};
  row.response = y;
  return row;
}

// The cases fill this struct by position, so a member added or moved here shifts the values in
// every row of the table. The level fields matter for class responses; numeric cases leave them at
// 0 and use value instead.
struct ResponseCase {
  std::string name;
  int32_t distribution;
  bool isClass;
  int32_t levelCount;
  int32_t levelIndex;
  int32_t eventLevel;
  int32_t orderKind;
  int32_t referenceLevel;
  double value;
  bool hasTrials;
  double trials;
  double expected;  // NaN: the missing value
};

TEST(ResponseValue, FollowsTheResponseRules) {
  // Marks "expect missing" in the table. It is kept apart from the engine's own missing value,
  // which is fed in as input, because NaN compares unequal even to itself and the check therefore
  // has to go through isMissing.
  const double kMiss = std::nan("");
  const double missing = missingValue();
  // Numeric rules turn on boundaries: 3 events of 3 trials stay 3, 5 of 3 become missing; zero is
  // missing for gamma and inverse Gaussian but valid for Poisson. Two-level binary responses
  // become 1 or 0. An event level of 0 or 1 names the level that gives 1; with -1, orderKind
  // decides. For orderKind -3 and level index 1, reference level 1 gives 0 and reference level 0
  // gives 1. Three levels, or a multinomial response, give the level index itself.
  const std::vector<ResponseCase> cases = {
      {"NumericValue", CLUSTFIT_DIST_NORMAL, false, 0, 0, 0, 0, 0, 2.5, false, 0, 2.5},
      {"NumericMissing", CLUSTFIT_DIST_NORMAL, false, 0, 0, 0, 0, 0, missing, false, 0, kMiss},
      {"NormalNegativeKept", CLUSTFIT_DIST_NORMAL, false, 0, 0, 0, 0, 0, -1.0, false, 0, -1.0},
      {"EventsAboveTrials", kBinomial, false, 0, 0, 0, 0, 0, 5.0, true, 3.0, kMiss},
      {"EventsEqualTrials", kBinomial, false, 0, 0, 0, 0, 0, 3.0, true, 3.0, 3.0},
      {"NegativeEvents", kBinomial, false, 0, 0, 0, 0, 0, -1.0, true, 3.0, kMiss},
      {"MissingTrials", kBinomial, false, 0, 0, 0, 0, 0, 1.0, true, missing, kMiss},
      {"GammaZero", CLUSTFIT_DIST_GAMMA, false, 0, 0, 0, 0, 0, 0.0, false, 0, kMiss},
      {"GammaPositive", CLUSTFIT_DIST_GAMMA, false, 0, 0, 0, 0, 0, 0.5, false, 0, 0.5},
      {"InverseGaussianZero",
       CLUSTFIT_DIST_INVERSE_GAUSSIAN,
       false,
       0,
       0,
       0,
       0,
       0,
       0.0,
       false,
       0,
       kMiss},
      {"PoissonZero", CLUSTFIT_DIST_POISSON, false, 0, 0, 0, 0, 0, 0.0, false, 0, 0.0},
      {"PoissonNegative", CLUSTFIT_DIST_POISSON, false, 0, 0, 0, 0, 0, -1.0, false, 0, kMiss},
      {"NegativeBinomialNegative",
       CLUSTFIT_DIST_NEGATIVE_BINOMIAL,
       false,
       0,
       0,
       0,
       0,
       0,
       -0.5,
       false,
       0,
       kMiss},
      {"ClassMissingLevel", CLUSTFIT_DIST_BINARY, true, 2, -1, 1, 0, 0, 0, false, 0, kMiss},
      {"ThreeLevelsGiveTheIndex", CLUSTFIT_DIST_NORMAL, true, 3, 2, 0, 0, 0, 0, false, 0, 2.0},
      {"MultinomialTwoLevels", CLUSTFIT_DIST_MULTINOMIAL, true, 2, 1, 0, 0, 0, 0, false, 0, 1.0},
      {"EventLevelZeroIndex0", CLUSTFIT_DIST_BINARY, true, 2, 0, 0, 0, 0, 0, false, 0, 1.0},
      {"EventLevelZeroIndex1", CLUSTFIT_DIST_BINARY, true, 2, 1, 0, 0, 0, 0, false, 0, 0.0},
      {"EventLevelGiven", CLUSTFIT_DIST_BINARY, true, 2, 1, 1, 0, 0, 0, false, 0, 1.0},
      {"OrderAscending", CLUSTFIT_DIST_BINARY, true, 2, 1, -1, -1, 0, 0, false, 0, 1.0},
      {"OrderDescendingReference1", CLUSTFIT_DIST_BINARY, true, 2, 1, -1, -3, 1, 0, false, 0, 0.0},
      {"OrderDescendingReference0", CLUSTFIT_DIST_BINARY, true, 2, 1, -1, -3, 0, 0, false, 0, 1.0},
      {"OrderOther", CLUSTFIT_DIST_BINARY, true, 2, 0, -1, 0, 0, 0, false, 0, 1.0},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions options = optionsFor(c.distribution);
    // A fresh state per case keeps one case from affecting the next. It holds a pointer to the
    // local options, which therefore have to live until responseValue has returned.
    core::FitState state{};
    state.options = &options;
    CfVariableObject response{};
    response.isClass = c.isClass;
    response.levelCount = c.levelCount;
    response.levelIndex = c.levelIndex;
    response.eventLevel = c.eventLevel;
    response.orderKind = c.orderKind;
    response.referenceLevel = c.referenceLevel;
    response.value = c.value;
    CfVariableObject trials{};
    trials.value = c.trials;
    // A null trials pointer tells responseValue that the response stands alone. Passing the object
    // with value 0 instead would bring in the comparison of events with trials.
    const double y = core::responseValue(&state, &response, c.hasTrials ? &trials : nullptr);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(isMissing(y)) << y;
    } else {
      // Exact comparison is sound here: the expected values are small numbers such as 2.5 or a
      // level index, which a double holds without rounding.
      EXPECT_EQ(c.expected, y);
    }
  }
}

// One response shape and the outcome of a whole run on it. A code of 0 also steers the loop: it
// asks for an empty message list and skips the checks of the message's contents.
struct LevelCase {
  std::string name;
  int32_t distribution;
  int32_t levels;
  bool trials;
  int32_t status;
  int32_t code;  // 0: no message
};

// A binary response needs exactly two levels, and one and three levels are reported under
// different codes. A multinomial response with three levels passes and one with a single level
// fails. Having no level at all gives the same code for both distributions.
TEST(ReadObservations, RejectsResponsesWithTheWrongLevelCount) {
  const std::vector<LevelCase> cases = {
      {"BinaryThreeLevels", CLUSTFIT_DIST_BINARY, 3, false, -1, CLUSTMSG_BINARYERROR},
      {"BinaryOneLevel", CLUSTFIT_DIST_BINARY, 1, false, -1, CLUSTMSG_BINARYONELEVEL},
      {"BinaryNoLevel", CLUSTFIT_DIST_BINARY, 0, false, -1, CLUSTMSG_NOLEVEL},
      {"MultinomialOneLevel", CLUSTFIT_DIST_MULTINOMIAL, 1, false, -1, CLUSTMSG_MULTIONELEVEL},
      {"MultinomialNoLevel", CLUSTFIT_DIST_MULTINOMIAL, 0, false, -1, CLUSTMSG_NOLEVEL},
      {"BinaryTwoLevels", CLUSTFIT_DIST_BINARY, 2, false, 0, 0},
      {"MultinomialThreeLevels", CLUSTFIT_DIST_MULTINOMIAL, 3, false, 0, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.setDesignColumns(2);
    fake.setResponseName("outcome");
    // With 0 levels the provider keeps its default response, which is not set up as a class
    // variable. That is the input for the two CLUSTMSG_NOLEVEL cases.
    if (c.levels > 0)
      fake.setClassResponse(
          c.levels, 1, std::vector<int32_t>(c.levels, 0), std::vector<int32_t>(c.levels, 0));
    for (int32_t i = 0; i < 4; ++i) {
      FakeRow row = numericRow(0.0);
      // The lower bound of 1 avoids a division by zero when there are no levels. Four rows are
      // enough for each declared level to occur: with three levels the indexes run 0, 1, 2, 0.
      row.responseLevel = i % std::max(c.levels, 1);
      fake.rows.push_back(row);
    }
    TestInstance instance(optionsFor(c.distribution), 1, fake.provider());
    EXPECT_EQ(c.status, readObservations(instance.state()));
    // The messages come from a static member, not from this instance. The count of one below
    // therefore also relies on the messages of the previous case being gone.
    const auto messages = TestInstance::messages();
    if (c.code == 0) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    // An assertion that ends the test, because the lines below index messages[0], which would be
    // out of range on an empty list.
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(c.code, messages[0].code);
    EXPECT_EQ(CLUSTFIT_SEVERITY_ERROR, messages[0].severity);
    EXPECT_EQ(std::vector<std::string>{"outcome"}, messages[0].texts);
    // Three levels is the one rejected count that is passed on as a number beside the response
    // name; the other messages carry the name alone.
    if (c.code == CLUSTMSG_BINARYERROR) {
      EXPECT_EQ(std::vector<int64_t>{3}, messages[0].integers);
    } else {
      EXPECT_TRUE(messages[0].integers.empty());
    }
  }
}

// One probe observation beside a plain usable one (y = 1, f = 1, n = 2).
struct CountCase {
  std::string name;
  int32_t distribution;
  bool frequency;
  bool trials;
  FakeRow probe;
  // The counts and the sum include the plain row, so used = 1 means the probe was rejected and
  // used = 2 that it was accepted.
  int64_t used;
  int64_t missing;
  int64_t frequencyRead;
  int64_t frequencyUsed;
  // Sum of frequency times response over the used rows. The plain row gives 1 * 1, so 1.0 means
  // the probe added nothing.
  double sumFY;
};

// Sets frequency and trials in any case, but they take effect only when the provider announces
// those variables. That is why cases without trials can pass n = 0 and still be used.
FakeRow probeRow(double y, uint32_t status, double f, double n) {
  FakeRow row = numericRow(y, 2.0);
  row.status = status;
  row.frequency = f;
  row.trials = n;
  return row;
}

// Reading and using are counted separately. A frequency of 2.7 is floored to 2, so the frequencies
// add up to 1 + 2 = 3 and the sum to 1 * 1 + 2 * 3 = 7. A missing response still adds its
// frequency to the frequencies read, giving 2 read and 1 used. A row whose frequency is flagged as
// not counted is an observation read, but its 4 stays out of both frequency totals.
TEST(ReadObservations, CountsReadUsedAndMissingObservations) {
  const double missing = missingValue();
  const std::vector<CountCase> cases = {
      {"MissingResponseIsReadNotUsed",
       CLUSTFIT_DIST_NORMAL,
       false,
       false,
       probeRow(missing, CLUSTFIT_STATUS_RESPONSE_MISSING, 1, 0),
       1,
       1,
       2,
       1,
       1.0},
      {"FrequencyIsFloored",
       CLUSTFIT_DIST_NORMAL,
       true,
       false,
       probeRow(3.0, 0, 2.7, 0),
       2,
       0,
       3,
       3,
       7.0},
      {"FrequencyNotCounted",
       CLUSTFIT_DIST_NORMAL,
       true,
       false,
       probeRow(3.0, CLUSTFIT_STATUS_FREQ_NOT_COUNTED | CLUSTFIT_STATUS_FREQ_INVALID, 4.0, 0),
       1,
       1,
       1,
       1,
       1.0},
      {"EventsAboveTrials", kBinomial, false, true, probeRow(5.0, 0, 1, 3.0), 1, 1, 2, 1, 1.0},
      {"EventsEqualTrials", kBinomial, false, true, probeRow(3.0, 0, 1, 3.0), 2, 0, 2, 2, 4.0},
      {"GammaZeroIsMissing",
       CLUSTFIT_DIST_GAMMA,
       false,
       false,
       probeRow(0.0, 0, 1, 0),
       1,
       1,
       2,
       1,
       1.0},
      {"PoissonZeroIsUsed",
       CLUSTFIT_DIST_POISSON,
       false,
       false,
       probeRow(0.0, 0, 1, 0),
       2,
       0,
       2,
       2,
       1.0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.setDesignColumns(2);
    if (c.frequency) fake.useFrequency();
    if (c.trials) fake.useTrials();
    FakeRow plain = probeRow(1.0, 0, 1.0, 2.0);
    fake.rows = {plain, c.probe};
    FitOptions options = optionsFor(c.distribution);
    // The option and the provider's trials variable are switched on together, so the engine's
    // settings and the data agree.
    options.eventsTrials = c.trials;
    TestInstance instance(options, 1, fake.provider());
    ASSERT_EQ(0, readObservations(instance.state()));
    const IntakeTotals& totals = instance.state()->intake.totals;
    // The same for each case: a rejected probe is still an observation read.
    EXPECT_EQ(2, totals.observationsRead);
    EXPECT_EQ(c.used, totals.observationsUsed);
    EXPECT_EQ(c.missing, totals.missingCount);
    EXPECT_EQ(c.frequencyRead, totals.frequencyRead);
    EXPECT_EQ(c.frequencyUsed, totals.frequencyUsed);
    EXPECT_EQ(c.sumFY, totals.sumFY);
    // Without a subject effect every row, usable or not, still reaches a worker.
    EXPECT_EQ(2u, instance.workerRows(0).size());
    EXPECT_EQ(nullptr, instance.state()->intake.subjectTree);
  }
}

// Level 1 is the event, so the usable rows have y = 1, 0, 1. Then f*w sums to 2 + 3 + 1 = 6, f*y
// to 1 + 0 + 2 = 3 and f*w*y to 2 + 0 + 1 = 3; squaring y changes nothing for 0 and 1. The fourth
// row has no level and shows up only in the read and missing counts: 7 frequencies read, 6 used.
TEST(ReadObservations, AccumulatesWeightedSumsAndLevelTotals) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setClassResponse(2, /*eventLevel=*/1);
  fake.useWeight();
  fake.useFrequency();
  auto row = [](int32_t level, double w, double f, uint32_t status) {
    FakeRow r = numericRow(0.0);
    r.responseLevel = level;
    r.weight = w;
    r.frequency = f;
    r.status = status;
    return r;
  };
  fake.rows = {row(1, 2.0, 1.0, 0),
               row(0, 1.0, 3.0, 0),
               row(1, 0.5, 2.0, 0),
               row(-1, 1.0, 1.0, CLUSTFIT_STATUS_RESPONSE_MISSING)};
  TestInstance instance(optionsFor(CLUSTFIT_DIST_BINARY), 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  const IntakeState& intake = instance.state()->intake;
  const IntakeTotals& t = intake.totals;
  // Usable: y = 1, 0, 1 with (w, f) = (2, 1), (1, 3), (0.5, 2).
  EXPECT_EQ(4, t.observationsRead);
  EXPECT_EQ(3, t.observationsUsed);
  EXPECT_EQ(1, t.missingCount);
  EXPECT_EQ(7, t.frequencyRead);
  EXPECT_EQ(6, t.frequencyUsed);
  EXPECT_EQ(6.0, t.sumF);
  EXPECT_EQ(6.0, t.sumFW);
  EXPECT_EQ(3.0, t.sumFY);
  EXPECT_EQ(3.0, t.sumFWY);
  EXPECT_EQ(3.0, t.sumFWY2);
  // Plain sum of the weights, 2 + 1 + 0.5, not multiplied by the frequencies.
  EXPECT_EQ(3.5, t.weightSum);
  EXPECT_EQ(3.0, t.eventsSum);
  // Without a trials variable an observation counts as one trial per unit of frequency: 1 + 3 + 2
  // = 6.
  EXPECT_EQ(6.0, t.trialsSum);
  EXPECT_EQ(2, intake.responseLevelCount);
  // The level count is kept in two places, the intake state and the layout in the options, and
  // both must agree.
  EXPECT_EQ(2, instance.options()->layout.responseLevels);
  EXPECT_EQ(3.0, intake.levelWeights[0]);
  EXPECT_EQ(3.0, intake.levelWeights[1]);
  EXPECT_EQ(1.0, intake.levelWeightCounts[0]);
  // Weights added by level without frequencies: level 1 has 2 + 0.5, level 0 just the 1.
  EXPECT_EQ(2.5, intake.levelWeightCounts[1]);
  EXPECT_EQ(6.0, instance.state()->firstView.frequencyUsed);
}

TEST(ReadObservations, AccumulatesEventsAndTrials) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.useWeight();
  fake.useFrequency();
  fake.useTrials();
  FakeRow first = probeRow(2.0, 0, 1.0, 5.0);
  first.weight = 2.0;
  // No events but 3 trials at frequency 2: this row leaves both event sums alone and still adds 6
  // to the trials sums. Its weight stays at the default of 1.
  FakeRow second = probeRow(0.0, 0, 2.0, 3.0);
  fake.rows = {first, second};
  FitOptions options = optionsFor(kBinomial);
  options.eventsTrials = 1;
  TestInstance instance(options, 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  const IntakeTotals& t = instance.state()->intake.totals;
  EXPECT_EQ(2.0, t.eventsSum);           // 2 * 1
  EXPECT_EQ(11.0, t.trialsSum);          // 1 * 5 + 2 * 3
  EXPECT_EQ(4.0, t.weightedEventsSum);   // 2 * 1 * 2
  EXPECT_EQ(16.0, t.weightedTrialsSum);  // 5 * 1 * 2 + 3 * 2 * 1
  // The trials value is kept in its own cell: design 0-1, response 2, trials 3, weight 4,
  // frequency 5, position 6.
  const auto rows = instance.workerRows(0);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ((std::vector<double>{1.0, 2.0, 2.0, 5.0, 2.0, 1.0, 0.0}), rows[0]);
  EXPECT_EQ((std::vector<double>{1.0, 2.0, 0.0, 3.0, 1.0, 2.0, 0.0}), rows[1]);
}

// Two kinds of mean are checked. Raw covariates are averaged once with f*w and once with f alone:
// for the first covariate (1 * 2 + 6 * 4) / 7 = 26/7 and (1 * 2 + 2 * 4) / 3 = 10/3. Effect means
// use neither weight nor frequency and give one value per effect, so the two columns of A are
// added before dividing: (1 + 1) / 2 = 1.
TEST(ReadObservations, ComputesDesignMoments) {
  FakeProvider fake;
  // Intercept, x, and a two-column class effect A; the raw rows have two covariates.
  fake.setDesignColumns(4, /*rawColumns=*/2);
  // Listed in the order of the design columns: the intercept takes column 0, x column 1 and A
  // columns 2 and 3. The rows below must keep to this order.
  std::vector<CfEffectInfo> effects(3);
  effects[0] = CfEffectInfo{nullptr, 0, 0, 0, 1, 0, 1, 0, nullptr, nullptr};
  effects[1] = CfEffectInfo{nullptr, 0, 1, 0, 1, 1, 1, 0, nullptr, nullptr};
  effects[2] = CfEffectInfo{nullptr, 0, 0, 1, 2, 2, 2, 0, nullptr, nullptr};
  fake.setResponseEffects(effects);
  fake.useWeight();
  fake.useFrequency();
  FakeRow a;
  a.design = {1, 2, 1, 0};
  a.raw = {2, 10};
  a.response = 1.0;
  FakeRow b;
  b.design = {1, 4, 0, 1};
  b.raw = {4, 20};
  b.response = 2.0;
  b.weight = 3.0;
  b.frequency = 2.0;
  fake.rows = {a, b};
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.designMoments = 1;
  TestInstance instance(options, 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  const IntakeState& intake = instance.state()->intake;
  // The intercept is counted neither as a class effect nor as a continuous one, so three effects
  // give one of each.
  EXPECT_EQ(1, intake.totals.classEffectCount);
  EXPECT_EQ(1, intake.totals.continuousEffectCount);
  // Sum of f*w = 1 + 6 = 7, sum of f = 3.
  EXPECT_DOUBLE_EQ(26.0 / 7.0, intake.rawWeightedMoments[0]);
  EXPECT_DOUBLE_EQ(130.0 / 7.0, intake.rawWeightedMoments[1]);
  EXPECT_DOUBLE_EQ(10.0 / 3.0, intake.rawPlainMoments[0]);
  EXPECT_DOUBLE_EQ(50.0 / 3.0, intake.rawPlainMoments[1]);
  // Design sums (2, 6, 1, 1) over the effects' columns, divided by the 2 observations used.
  EXPECT_EQ(1.0, intake.effectMeans[0]);
  EXPECT_EQ(3.0, intake.effectMeans[1]);
  EXPECT_EQ(1.0, intake.effectMeans[2]);
}

TEST(ReadObservations, FilesObservationsOfOneSubjectUnderOneNode) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setRepeated(2);
  FakeRow s1a = numericRow(1.0);
  s1a.subject = 1;
  FakeRow s0 = numericRow(2.0);
  s0.subject = 0;
  // A missing response does not keep the row out of its subject's node. It is filed with
  // responseMissing set, while clusterRowCounts leaves it out, so subject 1 has two links but a
  // row count of 1.
  FakeRow s1b = numericRow(missingValue());
  s1b.subject = 1;
  s1b.status = CLUSTFIT_STATUS_RESPONSE_MISSING;
  fake.rows = {s1a, s0, s1b};
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.repeated = 1;
  options.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  TestInstance instance(options, 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  // With one worker the tree is still there after a successful run; the test with two workers
  // below finds it gone.
  IndexTree* tree = instance.state()->intake.subjectTree;
  ASSERT_NE(nullptr, tree);
  auto* first = static_cast<ClusterNode*>(tree->first(tree));
  ASSERT_NE(nullptr, first);
  // The tree is walked in key order, not read order: subject 0 comes first although the first row
  // read belongs to subject 1.
  EXPECT_EQ(0, first->key[0]);
  EXPECT_EQ(1, first->observationCount);
  EXPECT_EQ(1, first->firstLink.observationNumber);
  auto* second = static_cast<ClusterNode*>(tree->next(tree, first));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(1, second->key[0]);
  ASSERT_EQ(2, second->observationCount);
  EXPECT_EQ(0, second->firstLink.observationNumber);
  EXPECT_EQ(0, second->firstLink.responseMissing);
  // The first link is stored inside the node itself and later ones are chained through next.
  // lastLink must point to the end of that chain, here the second link.
  const ObservationLink* last = second->firstLink.next;
  ASSERT_EQ(last, second->lastLink);
  EXPECT_EQ(2, last->observationNumber);
  EXPECT_EQ(2, last->rowIndex);
  EXPECT_EQ(CLUSTFIT_STATUS_RESPONSE_MISSING, last->responseStatus);
  EXPECT_EQ(1, last->responseMissing);
  EXPECT_EQ(nullptr, tree->next(tree, second));
  // Usable rows per subject: subject 0 one, subject 1 one.
  EXPECT_EQ(1, instance.state()->intake.clusterRowCounts[0]);
  EXPECT_EQ(1, instance.state()->intake.clusterRowCounts[1]);
  // The intake file is closed once its rows are with the workers.
  EXPECT_EQ(nullptr, instance.state()->intake.intakeFile);
}

TEST(ReadObservations, ConsecutiveAndReturningSubjectsShareTheirNodes) {
  // Subject 2 comes in a run, then after subject 0, then again in a run; every row of it goes
  // to one node in read order, also across a reset, which forgets the node of the last row.
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setRepeated(3);
  const int64_t subjects[] = {2, 2, 0, 2, 2};
  for (size_t i = 0; i < std::size(subjects); ++i) {
    FakeRow row = numericRow(1.0 + static_cast<double>(i));
    row.subject = subjects[i];
    fake.rows.push_back(row);
  }
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.repeated = 1;
  options.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  TestInstance instance(options, 1, fake.provider());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 1) {
      // The second run starts with subject 2, the subject the first run ended on. A node
      // remembered from the last row would seem to fit that row although its tree is gone, so the
      // reset has to clear it.
      resetIntake(instance.state());
      EXPECT_EQ(nullptr, instance.state()->intake.lastFiledCluster);
      // The workers' rows are not part of the intake state, so preparing another run takes this
      // call as well as resetIntake.
      instance.releaseWorkers();
    }
    ASSERT_EQ(0, readObservations(instance.state()));
    IndexTree* tree = instance.state()->intake.subjectTree;
    auto* zero = static_cast<ClusterNode*>(tree->first(tree));
    ASSERT_NE(nullptr, zero);
    EXPECT_EQ(0, zero->key[0]);
    EXPECT_EQ(1, zero->observationCount);
    auto* two = static_cast<ClusterNode*>(tree->next(tree, zero));
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(2, two->key[0]);
    ASSERT_EQ(4, two->observationCount);
    std::vector<int64_t> numbers;
    // Starts at the address of the link embedded in the node, then follows the chain. The numbers
    // are positions in the input, so subject 2 gets 0, 1, 3, 4 and number 2 belongs to subject 0.
    for (const ObservationLink* link = &two->firstLink; link != nullptr; link = link->next) {
      numbers.push_back(link->observationNumber);
    }
    EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(nullptr, tree->next(tree, two));
  }
}

TEST(ReadObservations, StopsOnAMissingSubjectValue) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setRepeated(2);
  FakeRow good = numericRow(1.0);
  FakeRow bad = numericRow(1.0);
  // The status of the subject effect is separate from the row's own status: the response here is
  // fine, and the run must stop all the same.
  bad.repeatedStatus = CLUSTFIT_STATUS_COVARIATE_MISSING;
  fake.rows = {good, bad, good};
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.repeated = 1;
  TestInstance instance(options, 1, fake.provider());
  EXPECT_EQ(-1, readObservations(instance.state()));
  EXPECT_EQ(std::vector<int32_t>{CLUSTMSG_ERROR_MISSING_REPEATEDSTMT},
            TestInstance::messageCodes());
  // The run stops at the second row before counting it, and the good third row is not counted
  // either.
  EXPECT_EQ(1, instance.state()->intake.totals.observationsRead);
}

TEST(ReadObservations, ReportsDataWithoutUsableObservations) {
  const std::vector<std::pair<std::string, std::function<void(FakeProvider&)>>> cases = {
      {"CheckDataFails", [](FakeProvider& fake) { fake.setCheckStatus(1); }},
      {"EveryResponseMissing",
       [](FakeProvider& fake) {
         for (FakeRow& row : fake.rows) {
           row.response = missingValue();
           row.status = CLUSTFIT_STATUS_RESPONSE_MISSING;
         }
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    FakeProvider fake;
    fake.setDesignColumns(2);
    fake.rows = {numericRow(1.0), numericRow(2.0)};
    // Must follow the filling of the rows, because the second case edits the rows already in the
    // provider.
    change(fake);
    TestInstance instance(optionsFor(CLUSTFIT_DIST_NORMAL), 1, fake.provider());
    EXPECT_EQ(-1, readObservations(instance.state()));
    EXPECT_EQ(std::vector<int32_t>{CLUSTMSG_NOUSABLEOBS}, TestInstance::messageCodes());
  }
}

// Both failures give status 2 and the same message code. What tells them apart is the journal,
// where only the failed tree creation leaves its own text.
TEST(ReadObservations, ReportsMissingResourcesWithStatusTwo) {
  for (const bool noTrees : {true, false}) {
    SCOPED_TRACE(noTrees ? "no tree extension" : "no record extension");
    FakeProvider fake;
    fake.setDesignColumns(2);
    fake.setRepeated(1);
    fake.rows = {numericRow(1.0)};
    FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
    options.repeated = 1;
    TestInstance instance(options, 1, fake.provider());
    core::FitState* state = instance.state();
    if (noTrees) {
      state->treeExtension->release(state->treeExtension);
      // Cleared after the release so that the run finds no extension at all instead of a pointer
      // to a released one.
      state->treeExtension = nullptr;
    } else {
      state->recordExtension->release(state->recordExtension);
      state->recordExtension = nullptr;
    }
    EXPECT_EQ(2, readObservations(state));
    EXPECT_EQ(std::vector<int32_t>{CLUSTMSG_NOMEMORY}, TestInstance::messageCodes());
    bool treeText = false;
    for (const kernel::JournalEntry& entry : kernel::journalEntries(state->journal)) {
      treeText = treeText || entry.text == u"Unable to create QVEAVL tree";
    }
    EXPECT_EQ(noTrees, treeText);
  }
}

// Both subjects have both of their visits, so a missingness model has nothing to explain. The run
// ends with status 1 rather than the -1 of a data error, and it does so late: the cluster total is
// already set and the rows are already handed over.
TEST(ReadObservations, MissingnessModelWithoutMissedVisitEndsWithStatusOne) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setRepeated(2);
  fake.setMissModel(1);
  for (int32_t subject = 0; subject < 2; ++subject) {
    for (int32_t visit = 0; visit < 2; ++visit) {
      FakeRow row = numericRow(1.0 + visit);
      row.subject = subject;
      // One value per row, matching the single column announced by setMissModel(1).
      row.missDesign = {1.0};
      fake.rows.push_back(row);
    }
  }
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.repeated = 1;
  options.missModel = 1;
  options.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  TestInstance instance(options, 1, fake.provider());
  EXPECT_EQ(1, readObservations(instance.state()));
  EXPECT_EQ(std::vector<int32_t>{CLUSTMSG_ERR0R_MISSMOD_NOMISS}, TestInstance::messageCodes());
  // Cluster construction ran before: the rows are with the worker.
  EXPECT_EQ(4u, instance.workerRows(0).size());
  EXPECT_EQ(2, instance.options()->clusterTotal);
}

TEST(ReadObservations, ResetPreparesAnIdenticalSecondRun) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.setRepeated(3);
  for (int32_t i = 0; i < 6; ++i) {
    // Responses are 0, 0.5 up to 2.5, and the subjects go round 0, 1, 2 twice, so each subject's
    // two rows lie apart in the input.
    FakeRow row = numericRow(0.5 * i, i);
    row.subject = i % 3;
    fake.rows.push_back(row);
  }
  FitOptions options = optionsFor(CLUSTFIT_DIST_NORMAL);
  options.repeated = 1;
  options.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  TestInstance instance(options, 2, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  // Two workers write the rows noted in the walk, after the subject tree went.
  EXPECT_EQ(nullptr, instance.state()->intake.subjectTree);
  EXPECT_EQ(nullptr, instance.state()->intake.subjectPool);
  // Copies of the rows, taken before the workers are released, so the comparison at the end does
  // not depend on what the workers still hold.
  const std::vector<std::vector<double>> firstRows[2] = {instance.workerRows(0),
                                                         instance.workerRows(1)};
  resetIntake(instance.state());
  instance.releaseWorkers();
  // A reference, so the checks after the second run see the new totals through the same name.
  const IntakeState& intake = instance.state()->intake;
  EXPECT_EQ(0, intake.totals.observationsRead);
  EXPECT_EQ(0.0, intake.totals.sumFY);
  EXPECT_EQ(nullptr, intake.subjectTree);
  EXPECT_EQ(nullptr, intake.patternTree);
  EXPECT_EQ(nullptr, intake.nodePool);
  EXPECT_EQ(nullptr, intake.subjectPool);
  EXPECT_EQ(nullptr, intake.clusterRowCounts);
  // The reset reaches beyond the intake state and also clears the row layout kept in the options.
  EXPECT_EQ(0, instance.options()->layout.rowWidth);

  ASSERT_EQ(0, readObservations(instance.state()));
  EXPECT_EQ(6, intake.totals.observationsRead);
  // The sum is 7.5, as after a single run. Totals carried over from the first run would give 15
  // here and 12 observations above.
  EXPECT_EQ(0.5 * (0 + 1 + 2 + 3 + 4 + 5), intake.totals.sumFY);
  // Compared worker by worker, so the second run must also split the rows between the two workers
  // in the same way and keep their order.
  EXPECT_EQ(firstRows[0], instance.workerRows(0));
  EXPECT_EQ(firstRows[1], instance.workerRows(1));
}

}  // namespace
}  // namespace clustfit::intake
