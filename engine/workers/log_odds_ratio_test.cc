// The pairwise log odds ratio model against its defining equations: the joint probability solves
// the Plackett equation, the derivatives match central differences of the quantities they
// differentiate, the failure cases give their codes, and the pair designs number their
// components as documented.
#include "engine/workers/log_odds_ratio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/host/message_codes.h"
#include "engine/workers/pair_design.h"

namespace clustfit::workers {
namespace {

// Feeds six triples of two means and a log odds ratio through jointSuccess, then hands the
// resulting PairProbability to the conditional and derivative functions. Analytic results are held
// against closed forms or central differences that call jointSuccess again at shifted arguments.
// The pair design tests stand apart and check which component a pair of rows switches on. Tests
// share only constant data, so their order does not matter.
struct PairCase {
  double muJ;
  double muK;
  double eta;
};

const PairCase kPairs[] = {{0.3, 0.6, 1.2},
                           {0.1, 0.15, -2.0},
                           {0.8, 0.9, 3.5},
                           {0.5, 0.5, 0.0},
                           {0.05, 0.95, 0.7},
                           {0.4, 0.2, 1e-14}};

// The offset o = log(Delta / K) recomputed from scratch, so differences of it do not rely on the
// derivative code under test. EXPECT is used because ASSERT needs a function returning void.
double offsetOf(double muJ, double muK, double eta) {
  PairProbability pair{};
  EXPECT_EQ(jointSuccess(muJ, muK, eta, &pair), 0);
  return std::log((muJ - pair.joint) / pair.k);
}

TEST(LogOddsRatio, JointProbabilitySolvesThePlackettEquation) {
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.muJ << " " << c.muK << " " << c.eta);
    PairProbability pair{};
    ASSERT_EQ(jointSuccess(c.muJ, c.muK, c.eta, &pair), 0);
    // The bounds any joint probability must meet given its margins; for 0.8 and 0.9 it lies
    // between 0.7 and 0.8. The other root of the quadratic would fall outside them.
    EXPECT_GE(pair.joint, std::fmax(0.0, c.muJ + c.muK - 1.0));
    EXPECT_LE(pair.joint, std::fmin(c.muJ, c.muK));
    const double psi = pair.joint * pair.k / ((c.muJ - pair.joint) * (c.muK - pair.joint));
    // The tolerance scales with psi, which runs from about 0.14 to 33 over the cases.
    EXPECT_NEAR(psi, std::exp(c.eta), 1e-10 * std::exp(c.eta));
  }
}

TEST(LogOddsRatio, OddsRatioOneGivesIndependence) {
  PairProbability pair{};
  ASSERT_EQ(jointSuccess(0.3, 0.7, 0.0, &pair), 0);
  EXPECT_TRUE(pair.nearOne);
  EXPECT_DOUBLE_EQ(pair.joint, 0.3 * 0.7);
  // The variance product is 0.0441, well above the cutoff, so the zero comes from the numerator
  // and not from the guard.
  EXPECT_DOUBLE_EQ(pairCorrelation(pair, 0.3, 0.7), 0.0);
  ConditionalLogit logit{};
  // Here Delta = 0.3 - 0.21 = 0.09 and K = 0.21, so the odds are 3/7 and the probability 0.3.
  ASSERT_EQ(conditionalLogit(pair, 0.3, 0.0, 1.0, &logit), 0);
  // With psi = 1 the other response tells nothing: P(y_j = 1 | y_k) = mu_j.
  EXPECT_NEAR(logit.m, 0.3, 1e-15);
}

TEST(LogOddsRatio, AlphaGradientIsTheDerivativeOfTheConditionalLinearPredictor) {
  // The joint probability's quotient cancels near psi = 1: steps of 1e-4 keep that error (about
  // 1e-16 / 1e-4 in the values) well below the difference's own O(h^2).
  const double h = 1e-4;
  for (const PairCase& c : kPairs) {
    for (const double yK : {0.0, 1.0}) {
      SCOPED_TRACE(::testing::Message() << c.muJ << " " << c.muK << " " << c.eta << " " << yK);
      PairProbability pair{};
      ConditionalLogit logit{};
      ASSERT_EQ(jointSuccess(c.muJ, c.muK, c.eta, &pair), 0);
      ASSERT_EQ(conditionalLogit(pair, c.muJ, c.eta, yK, &logit), 0);
      // Two components of a design (2, 0.5): eta = 2 a0 + 0.5 a1.
      const double z[] = {2.0, 0.5};
      double v[2];
      // For means 0.5, 0.5 and eta 0 the slope of the joint probability is 1/16 and L is 1/16, so
      // the scale is -8 and v = z (yK - 0.5): with yK = 1 that is 1 and 0.25.
      logitAlphaGradient(pair, logit, c.muJ, c.muK, yK, z, 2, v);
      const auto predictor = [&](double eta) { return offsetOf(c.muJ, c.muK, eta) + eta * yK; };
      // For eta 0 and 1e-14 the shifted points lie outside the near-one range while v was computed
      // inside it, so this also checks that the two branches agree.
      const double dEta = (predictor(c.eta + h) - predictor(c.eta - h)) / (2 * h);
      EXPECT_NEAR(v[0], z[0] * dEta, 1e-6 * std::fmax(1.0, std::fabs(v[0])));
      EXPECT_NEAR(v[1], z[1] * dEta, 1e-6 * std::fmax(1.0, std::fabs(v[1])));
    }
  }
}

TEST(LogOddsRatio, BetaDerivativesMatchDifferencesInTheMeans) {
  const double h = 1e-7;
  // Unequal and of opposite sign, so exchanging the two rows' slopes would change the result.
  const double uJ = 0.13;
  const double uK = -0.21;
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.muJ << " " << c.muK << " " << c.eta);
    // Moving beta_i by t moves the means by uJ t and uK t.
    const auto joint = [&](double t) {
      PairProbability pair{};
      EXPECT_EQ(jointSuccess(c.muJ + uJ * t, c.muK + uK * t, c.eta, &pair), 0);
      return pair.joint;
    };
    PairProbability pair{};
    ConditionalLogit logit{};
    ASSERT_EQ(jointSuccess(c.muJ, c.muK, c.eta, &pair), 0);
    // The value of yK is irrelevant here: offsetBetaDerivative reads only delta and l, which do
    // not depend on it.
    ASSERT_EQ(conditionalLogit(pair, c.muJ, c.eta, 1.0, &logit), 0);
    // Also passed to offsetBetaDerivative below, which expects the joint derivative for the same
    // pair and the same uJ and uK.
    const double g = jointBetaDerivative(pair, c.muJ, c.muK, uJ, uK);
    EXPECT_NEAR(g, (joint(h) - joint(-h)) / (2 * h), 1e-7);
    const auto offset = [&](double t) { return offsetOf(c.muJ + uJ * t, c.muK + uK * t, c.eta); };
    EXPECT_NEAR(
        offsetBetaDerivative(logit, c.muK, uJ, uK, g), (offset(h) - offset(-h)) / (2 * h), 1e-6);
  }
}

TEST(LogOddsRatio, MarginSlopesMatchDifferencesInTheMeans) {
  // Rounding of about 1e-16 in the joint probability grows to about 1e-9 after the division by 2h,
  // still inside the 1e-7 tolerance.
  const double h = 1e-7;
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.muJ << " " << c.muK << " " << c.eta);
    const auto joint = [&](double muJ, double muK) {
      PairProbability pair{};
      EXPECT_EQ(jointSuccess(muJ, muK, c.eta, &pair), 0);
      return pair.joint;
    };
    PairProbability pair{};
    ASSERT_EQ(jointSuccess(c.muJ, c.muK, c.eta, &pair), 0);
    const JointMarginSlopes slopes = jointMarginSlopes(pair, c.muJ, c.muK);
    // One mean moves while the other and eta stay fixed. With means 0.4 and 0.2 near psi = 1 the
    // slopes are about 0.2 and 0.4, the opposite mean in each case.
    EXPECT_NEAR(slopes.muJ, (joint(c.muJ + h, c.muK) - joint(c.muJ - h, c.muK)) / (2 * h), 1e-7);
    EXPECT_NEAR(slopes.muK, (joint(c.muJ, c.muK + h) - joint(c.muJ, c.muK - h)) / (2 * h), 1e-7);
  }
}

TEST(LogOddsRatio, ConditionalProbabilityWithoutLogarithms) {
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(::testing::Message() << c.muJ << " " << c.muK << " " << c.eta);
    OddsRatio ratio{};
    ASSERT_EQ(oddsRatio(c.eta, &ratio), 0);
    PairProbability pair{};
    ASSERT_EQ(jointSuccess(c.muJ, c.muK, ratio, &pair), 0);
    PairProbability byEta{};
    ASSERT_EQ(jointSuccess(c.muJ, c.muK, c.eta, &byEta), 0);
    // Exact equality holds because the eta overload evaluates the same psi and forwards to this
    // one.
    EXPECT_EQ(pair.joint, byEta.joint);
    // P(y_j = 1 | y_k = 1) = mu_jk / mu_k and P(y_j = 1 | y_k = 0) = (mu_j - mu_jk) / (1 - mu_k),
    // which the logistic of the conditional logit also gives.
    const double given[][2] = {
        {1.0, pair.joint / c.muK}, {0.0, (c.muJ - pair.joint) / (1.0 - c.muK)}, {0.5, -1.0}};
    // An expected value of -1 means no closed form is checked. That row has yK = 0.5, for which
    // conditionalProbability falls back to conditionalLogit.
    for (const auto& [yK, expected] : given) {
      ConditionalLogit closed{};
      ConditionalLogit logit{};
      ASSERT_EQ(conditionalProbability(pair, c.muJ, c.eta, yK, &closed), 0);
      ASSERT_EQ(conditionalLogit(pair, c.muJ, c.eta, yK, &logit), 0);
      EXPECT_NEAR(closed.m, logit.m, 4e-16) << yK;
      if (expected >= 0.0) {
        EXPECT_NEAR(closed.m, expected, 1e-12 * expected) << yK;
      }
      // Both functions form K Delta by the same operations, so no tolerance is needed.
      EXPECT_EQ(closed.l, logit.l);
    }
  }
}

TEST(LogOddsRatio, FailuresGiveTheirCodes) {
  PairProbability pair{};
  EXPECT_EQ(jointSuccess(0.3, 0.4, 710.0, &pair), kPairFailed);  // exp overflows
  // exp(360) is about 2e156, representable as a double but above the 1.34e154 limit that keeps
  // squares finite.
  EXPECT_EQ(jointSuccess(0.3, 0.4, 360.0, &pair), kPairFailed);  // psi beyond sqrt(max)
  // Two certain successes leave no chance of two failures.
  EXPECT_EQ(jointSuccess(1.0, 0.5, 0.0, &pair), CLUSTMSG_ERROR_LOGOR_ZERODENO);
  // A certain success given the other row: Delta = 0, no conditional logit.
  ASSERT_EQ(jointSuccess(0.5, 1.0 - 1e-9, 0.0, &pair), 0);
  ConditionalLogit logit{};
  PairProbability degenerate = pair;
  // Setting the joint probability equal to mu_j forces Delta, and with it L, to zero; both
  // functions must return before taking a ratio or logarithm.
  degenerate.joint = 0.5;
  EXPECT_EQ(conditionalLogit(degenerate, 0.5, 0.0, 1.0, &logit), kPairFailed);
  EXPECT_EQ(conditionalProbability(degenerate, 0.5, 0.0, 1.0, &logit), kPairFailed);
  OddsRatio ratio{};
  EXPECT_EQ(oddsRatio(710.0, &ratio), kPairFailed);
  EXPECT_EQ(oddsRatio(360.0, &ratio), kPairFailed);
}

TEST(PairDesign, PositionPairsOfThreePositionsAreZeroOneTwo) {
  const PairDesignInputs in{static_cast<int32_t>(PairStructure::kPositionPairs), 3, 3, 0};
  // Entry r is the pair that must switch on component r alone. The pairs are tried in both orders,
  // since the design may not depend on which row comes first.
  const int32_t pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int32_t r = 0; r < 3; ++r) {
    for (const bool swapped : {false, true}) {
      // Left uninitialized, so the checks below also require pairDesign to write the zeros.
      double z[3];
      const int32_t a = pairs[r][swapped ? 1 : 0];
      const int32_t b = pairs[r][swapped ? 0 : 1];
      pairDesign(in, a, b, 0, 0, 0, z);
      for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(z[l], l == r ? 1.0 : 0.0) << a << " " << b;
    }
  }
}

TEST(PairDesign, GroupPairsCoverEveryComponentOnce) {
  const int32_t levels = 4;
  const int32_t q = levels * (levels + 1) / 2;
  std::set<int32_t> seen;
  for (int32_t g = 0; g < levels; ++g) {
    EXPECT_EQ(groupPairComponent(g, g, levels), g);
    for (int32_t h = 0; h < levels; ++h) {
      EXPECT_EQ(groupPairComponent(g, h, levels), groupPairComponent(h, g, levels));
      seen.insert(groupPairComponent(g, h, levels));
    }
  }
  // Ten distinct values with minimum 0 and maximum 9 can only be 0 to 9, so there are no gaps.
  // Equal groups take 0 to 3, which leaves 4 to 9 for the six mixed pairs.
  EXPECT_EQ(static_cast<int32_t>(seen.size()), q);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), q - 1);
}

TEST(PairDesign, SameGroupAndClusterGroup) {
  double z[3];
  const PairDesignInputs same{static_cast<int32_t>(PairStructure::kSameGroup), 2, 4, 2};
  pairDesign(same, 0, 1, 1, 1, 0, z);
  EXPECT_EQ(z[0], 1.0);
  EXPECT_EQ(z[1], 0.0);
  // The fourth and fifth arguments now differ, which moves the one from component 0 to component
  // 1.
  pairDesign(same, 0, 1, 0, 1, 0, z);
  EXPECT_EQ(z[0], 0.0);
  EXPECT_EQ(z[1], 1.0);
  const PairDesignInputs cluster{static_cast<int32_t>(PairStructure::kClusterGroup), 3, 4, 0};
  // The sixth argument, 2, picks the component here, although the fourth and fifth differ. The
  // array still holds a one in z[1] from the previous call, which this call must overwrite.
  pairDesign(cluster, 2, 3, 0, 1, 2, z);
  EXPECT_EQ(z[0] + z[1], 0.0);
  EXPECT_EQ(z[2], 1.0);
}

}  // namespace
}  // namespace clustfit::workers
