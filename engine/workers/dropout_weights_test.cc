#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/workers/dropout_weights_internal.h"

namespace clustfit::workers {
namespace {

constexpr double kEpsilon = 1e-12;  // the program's meanEpsilon

struct Visit {
  int32_t position;
  bool missed;
  double p;  // fitted probability of being observed
};

struct Case {
  std::string name;
  WeightRule rule;
  std::vector<Visit> visits;
  std::vector<double> expected;
};

TEST(DropoutWeights, SubjectVisitsGiveTheInverseProbabilityOfTheirPattern) {
  const WeightRule obs{false, 1, 0.0, kEpsilon};
  const WeightRule subject{true, 1, 0.0, kEpsilon};
  const std::vector<Visit> observedObservedMissed = {
      {0, false, 0.3}, {1, false, 0.8}, {2, true, 0.5}};
  const double nearOne = 1.0 - 1e-15;
  const std::vector<Case> cases = {
      // 1/0.8 after the baseline; the missed visit carries 0.
      {"observation weights", obs, observedObservedMissed, {1.0, 1.25, 0.0}},
      // e = 1 / (0.8 (1 - 0.5)) on every observed visit.
      {"subject weights", subject, observedObservedMissed, {2.5, 2.5, 0.0}},
      {"subject weights capped", {true, 1, 2.0, kEpsilon}, observedObservedMissed, {2.0, 2.0, 0.0}},
      {"no cap at a limit of 0", {true, 1, 0.0, kEpsilon}, observedObservedMissed, {2.5, 2.5, 0.0}},
      {"no cap at a negative limit",
       {true, 1, -1.0, kEpsilon},
       observedObservedMissed,
       {2.5, 2.5, 0.0}},
      // The product runs on: 1/0.5, then 1/(0.5 0.5) = 4 capped at 3, then capped again.
      {"observation weights capped",
       {false, 1, 3.0, kEpsilon},
       {{0, false, 0.1}, {1, false, 0.5}, {2, false, 0.5}, {3, false, 0.9}},
       {1.0, 2.0, 3.0, 3.0}},
      // A P above 1 - e counts as 1 - e; subject weights then divide by 1 - (1 - e) at the dropout.
      {"P clamped below one",
       obs,
       {{0, false, 0.5}, {1, false, nearOne}},
       {1.0, 1.0 / (1.0 - kEpsilon)}},
      {"P clamped at a dropout",
       subject,
       {{0, false, 0.5}, {1, true, nearOne}},
       {1.0 / (1.0 - (1.0 - kEpsilon)), 0.0}},
      {"no visit after the baseline", subject, {{0, false, 0.2}}, {1.0}},
      {"no visit after the baseline, observation weights", obs, {{0, false, 0.2}}, {1.0}},
      // Without a baseline every visit is at risk, from a product of 1.
      {"no baseline", {false, 0, 0.0, kEpsilon}, {{0, false, 0.5}, {1, false, 0.5}}, {2.0, 4.0}},
      // Visits after the first missed one change nothing.
      {"later missed visits",
       subject,
       {{0, false, 0.9}, {1, true, 0.5}, {2, true, 0.01}},
       {2.0, 0.0, 0.0}},
      {"two baseline visits",
       {false, 2, 0.0, kEpsilon},
       {{0, false, 0.1}, {1, false, 0.1}, {2, false, 0.5}},
       {1.0, 1.0, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> codes;
    std::vector<double> values;
    for (const Visit& visit : c.visits) {
      codes.push_back(visitCode(visit.position, visit.missed));
      values.push_back(visit.p);
    }
    subjectWeights(c.rule, static_cast<int32_t>(codes.size()), codes.data(), values.data());
    ASSERT_EQ(values.size(), c.expected.size());
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(values[i], c.expected[i], 1e-12 * std::fabs(c.expected[i])) << "visit " << i;
    }
  }
}

// Each subject starts from a product of 1: a second subject after a heavily weighted one gets
// its own weights.
TEST(DropoutWeights, EverySubjectStartsFromOne) {
  const WeightRule rule{false, 0, 0.0, kEpsilon};
  const int32_t codes[] = {visitCode(0, false), visitCode(1, false)};
  double first[] = {0.1, 0.1};
  subjectWeights(rule, 2, codes, first);
  double second[] = {0.5, 0.5};
  subjectWeights(rule, 2, codes, second);
  EXPECT_DOUBLE_EQ(first[1], 100.0);
  EXPECT_DOUBLE_EQ(second[0], 2.0);
  EXPECT_DOUBLE_EQ(second[1], 4.0);
}

}  // namespace
}  // namespace clustfit::workers
