// Distribution operations: likelihood, Pearson and deviance terms against the log densities
// written from their textbook definitions and evaluated with mpmath 1.2.1 at 40 digits (cross-
// checked against scipy.stats logpdf/logpmf); every derivative against finite differences of the
// function it differentiates, also through every link; guards; the negative binomial's Poisson
// limits against mpmath derivatives of its exact likelihood as the dispersion tends to 0.
#include "engine/families/distributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/families/family_test_util.h"
#include "engine/families/links.h"
#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

using testing_util::expectClose;
using testing_util::richardsonDerivative;

// Marks an expected value that ValuesMatchLogDensities must skip. The loop detects it with
// std::isnan, because a NaN compares unequal even to itself.
constexpr double kUnchecked = std::numeric_limits<double>::quiet_NaN();

// Filled by position throughout the tests, so the field order matters: the response comes before
// the mean. Trials of 0 make binomialDeviance count a single trial.
struct Point {
  double y;
  double mu;
  double scale;
  double weight;
  double trials;
};

// Starts from a value-initialised struct, so the link entries are null until a test installs a
// link. The expectation does not stop the test: after a failed install the returned entries are
// null.
FamilyOps distributionOps(DistributionCode code) {
  FamilyOps ops{};
  EXPECT_TRUE(installDistributionOps(code, &ops));
  return ops;
}

// Fills both the weight and its inverse, which have to agree: the likelihood and its derivatives
// read invWeight, while the Pearson and deviance terms read weight. The weight of a point must not
// be zero.
ObsEval makeRecord(const Point& p) {
  ObsEval obs{};
  obs.mu = p.mu;
  obs.y = p.y;
  obs.scale = p.scale;
  obs.invWeight = 1.0 / p.weight;
  obs.weight = p.weight;
  obs.trials = p.trials;
  return obs;
}

// Evaluates `op` on a fresh record the way callers do: negLogLik first, and the first scale
// derivative before the second.
double evaluate(const FamilyOps& ops, RecordOperation FamilyOps::*op, const Point& p) {
  ObsEval obs = makeRecord(p);
  const double negLogLik = ops.negLogLik(&obs);
  if (op == &FamilyOps::negLogLik) return negLogLik;
  // Only the negative binomial depends on this call, which fills work5 for its second derivative.
  // The entry is null for Poisson and the binomial codes, so this operation may be requested only
  // for families that hasScaleDerivatives accepts.
  if (op == &FamilyOps::d2NegLogLikDScale2) ops.dNegLogLikDScale(&obs);
  return (ops.*op)(&obs);
}

struct FamilyPoints {
  DistributionCode code;
  std::vector<Point> points;
};

// Interior points of every family (y, mu, scale, weight, trials).
const std::vector<FamilyPoints>& interiorPoints() {
  // Each family has a point with a weight other than 1, so a lost or doubled weight factor shows
  // up. The binary and binomial points cover both y = 0 and y = 1, which take different branches,
  // and the negative binomial points keep k' far above its Poisson limit.
  static const std::vector<FamilyPoints> points = {
      {DistributionCode::kNormal, {{1.3, 0.7, 2.5, 1.7, 0}, {-4.0, 2.0, 0.3, 1.0, 0}}},
      {DistributionCode::kPoisson, {{3.0, 2.4, 1.0, 1.5, 0}, {0.0, 0.7, 1.0, 2.0, 0}}},
      {DistributionCode::kBinary, {{1.0, 0.3, 1.0, 1.4, 0}, {0.0, 0.8, 1.0, 1.0, 0}}},
      {DistributionCode::kBinomial, {{1.0, 0.3, 1.0, 1.4, 0}, {0.0, 0.8, 1.0, 1.0, 0}}},
      {DistributionCode::kGamma, {{2.2, 1.6, 3.1, 0.8, 0}, {0.4, 1.1, 0.7, 2.0, 0}}},
      {DistributionCode::kInverseGaussian, {{1.4, 0.9, 0.6, 1.3, 0}, {3.0, 2.0, 1.5, 1.0, 0}}},
      {DistributionCode::kNegativeBinomial,
       {{3.0, 2.2, 0.45, 1.2, 0}, {0.0, 1.7, 0.8, 1.0, 0}, {7.0, 3.5, 2.0, 0.5, 0}}},
  };
  return points;
}

// Has to agree with the null entries that installDistributionOps leaves.
// ScaleDerivativesMatchFiniteDifferences uses it to avoid calling a null pointer, and
// EntriesPerFamily checks the agreement itself.
bool hasScaleDerivatives(DistributionCode code) {
  return code == DistributionCode::kNormal || code == DistributionCode::kGamma ||
         code == DistributionCode::kInverseGaussian || code == DistributionCode::kNegativeBinomial;
}

TEST(DistributionOps, ValuesMatchLogDensities) {
  // negLogLik = -(log density) less its data-only terms; pearsonTerm = w (y - mu)^2 / V(mu)
  // (the negative binomial's weight enters through k / w); devianceTerm = 2 w (saturated -
  // fitted log likelihood) at unit dispersion (negative binomial: at k / w).
  struct Case {
    DistributionCode code;
    Point point;
    double negLogLik;
    double pearson;
    double deviance;
    double tolerance;
  };
  // The second Poisson row can be followed by hand: with y = 0, mu = 0.7 and w = 2, the likelihood
  // term is 2 * 0.7 = 1.4, the Pearson term 2 * 0.49 / 0.7 = 1.4 and the deviance 2 * 2 * 0.7 =
  // 2.8. The last row but one has scale 2 and weight 0.5, hence k' = 4.
  const std::vector<Case> cases = {
      {DistributionCode::kNormal,
       {1.3, 0.7, 2.5, 1.7, 0},
       0.31523124040599238,
       0.61200000000000017,
       0.61200000000000017,
       1e-14},
      {DistributionCode::kNormal, {-4.0, 2.0, 0.3, 1.0, 0}, 59.398013597837034, 36.0, 36.0, 1e-14},
      {DistributionCode::kPoisson,
       {3.0, 2.4, 1.0, 1.5, 0},
       -0.33960931809254968,
       0.22500000000000007,
       0.20829196182788787,
       1e-14},
      {DistributionCode::kPoisson,
       {0.0, 0.7, 1.0, 2.0, 0},
       1.3999999999999999,
       1.3999999999999999,
       2.7999999999999998,
       1e-14},
      {DistributionCode::kBinary,
       {1.0, 0.3, 1.0, 1.4, 0},
       1.6855619260563103,
       3.2666666666666666,
       3.3711238521126207,
       1e-14},
      {DistributionCode::kBinomial,
       {0.0, 0.8, 1.0, 1.0, 0},
       1.6094379124341006,
       4.0000000000000011,
       3.2188758248682012,
       1e-14},
      // 3 events in 10 trials: the deviance counts the trials, the likelihood operations do not.
      {DistributionCode::kBinomial,
       {0.3, 0.45, 1.0, 1.2, 10.0},
       kUnchecked,
       0.10909090909090909,
       1.132173776144936,
       1e-14},
      {DistributionCode::kGamma,
       {2.2, 1.6, 3.1, 0.8, 0},
       0.63847164323843906,
       0.11250000000000003,
       0.090474030210344635,
       1e-14},
      {DistributionCode::kGamma,
       {0.4, 1.1, 0.7, 2.0, 0},
       1.3346581399987116,
       0.80991735537190085,
       1.5009491012593743,
       1e-14},
      {DistributionCode::kInverseGaussian,
       {1.4, 0.9, 0.6, 1.3, 0},
       -0.14776484417552994,
       0.44581618655692708,
       0.28659611992945315,
       1e-14},
      {DistributionCode::kInverseGaussian,
       {3.0, 2.0, 1.5, 1.0, 0},
       0.23051033183185997,
       0.125,
       0.083333333333333333,
       1e-14},
      {DistributionCode::kNegativeBinomial,
       {3.0, 2.2, 0.45, 1.2, 0},
       0.16551165971514285,
       0.15940224159402232,
       0.13608899594788336,
       1e-14},
      {DistributionCode::kNegativeBinomial,
       {0.0, 1.7, 0.8, 1.0, 0},
       1.0733270237968983,
       0.72033898305084743,
       2.1466540475937967,
       1e-14},
      {DistributionCode::kNegativeBinomial,
       {7.0, 3.5, 2.0, 0.5, 0},
       -4.6042002753562493,
       0.23333333333333333,
       0.14499890901740689,
       1e-14},
      // k = 1e-5: lnGamma(1/k) - lnGamma(y + 1/k) cancels terms near 1e6, and the deviance's
      // ln((y + h)/(mu + h)) with h = 1e5 leaves about 1e-11.
      {DistributionCode::kNegativeBinomial,
       {4.0, 2.5, 1e-05, 1.0, 0},
       -1.1651541775257879,
       0.89997750056248594,
       0.7600065346408639,
       1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(c.code) << " y " << c.point.y
                                    << " mu " << c.point.mu);
    const FamilyOps ops = distributionOps(c.code);
    // Skips the row with y = 0.3, which binomialNegLogLik would treat like y = 1 because it only
    // asks whether y is zero.
    if (!std::isnan(c.negLogLik)) {
      expectClose(evaluate(ops, &FamilyOps::negLogLik, c.point), c.negLogLik, c.tolerance);
    }
    expectClose(evaluate(ops, &FamilyOps::pearsonTerm, c.point), c.pearson, c.tolerance);
    expectClose(evaluate(ops, &FamilyOps::devianceTerm, c.point), c.deviance, c.tolerance);
  }
}

TEST(DistributionOps, KernelMatchesLogDensity) {
  // logLikKernel = log density at unit dispersion plus its data-only terms.
  struct Case {
    DistributionCode code;
    double y;
    double mu;
    double k;
    double expected;
  };
  // The kernel takes no weight, so k plays the part of k'. The last row uses k = 4, which is scale
  // 2 over weight 0.5 in the likelihood table, and its value is that row's likelihood with the
  // sign reversed.
  const std::vector<Case> cases = {
      {DistributionCode::kNormal, 1.3, 0.7, 0.0, -0.18000000000000005},
      {DistributionCode::kPoisson, 3.0, 2.4, 0.0, 0.22640621206169978},
      {DistributionCode::kBinary, 1.0, 0.3, 0.0, -1.203972804325936},
      {DistributionCode::kBinomial, 0.0, 0.8, 0.0, -1.6094379124341006},
      {DistributionCode::kGamma, 2.2, 1.6, 0.0, -1.8450036292457356},
      {DistributionCode::kInverseGaussian, 1.4, 0.9, 0.0, 0.24691358024691365},
      {DistributionCode::kNegativeBinomial, 3.0, 2.2, 0.45, -0.21480247859240591},
      {DistributionCode::kNegativeBinomial, 0.0, 1.7, 0.8, -1.0733270237968983},
      {DistributionCode::kNegativeBinomial, 7.0, 3.5, 4.0, 4.6042002753562493},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(c.code) << " y " << c.y);
    expectClose(distributionOps(c.code).logLikKernel(c.y, c.mu, c.k), c.expected, 1e-14);
  }
  // Binomial logarithms of arguments not above 2^-53 are floored at ln 2^-53.
  const FamilyOps binomial = distributionOps(DistributionCode::kBinomial);
  // Exact equality holds because the other term drops out: at y = 1 and mu = 0 it is (1 - 1) ln 1
  // = 0, which leaves the floor constant itself.
  EXPECT_EQ(binomial.logLikKernel(1.0, 0.0, 0.0), -36.7368005696771);
  EXPECT_EQ(binomial.logLikKernel(0.0, 1.0, 0.0), -36.7368005696771);
  // The negative binomial kernel takes the Poisson form only below |k| = 1e-6.
  const FamilyOps negBin = distributionOps(DistributionCode::kNegativeBinomial);
  // The expected value is built from the same expression as the Poisson branch, so equality is
  // exact and shows which branch ran.
  EXPECT_EQ(negBin.logLikKernel(4.0, 2.5, 5e-7), 4.0 * std::log(2.5) - 2.5);
  // Here the exact form must run. The Poisson form would give 1.1651629, about 8.75e-6 too much, a
  // gap far wider than the tolerance. The tolerance is looser than in the table above because the
  // lnGamma terms cancel.
  expectClose(negBin.logLikKernel(4.0, 2.5, 1e-5), 1.1651541775257879, 1e-9);
}

TEST(DistributionOps, MeanDerivativesMatchFiniteDifferences) {
  for (const auto& family : interiorPoints()) {
    const FamilyOps ops = distributionOps(family.code);
    for (const Point& p : family.points) {
      SCOPED_TRACE(testing::Message()
                   << "family " << static_cast<int>(family.code) << " y " << p.y << " mu " << p.mu);
      // The step is proportional to the mean, for example 0.0008 at mu = 0.8, so it stays small
      // beside the distance to the guards at 0 and 1.
      const double h = 1e-3 * p.mu;
      // Turns an operation into a function of the mean alone, with the rest of the point held
      // fixed. Each call goes through evaluate, so the work values are rebuilt for the shifted
      // mean; derivatives read from a record of the old mean would be wrong.
      auto at = [&](RecordOperation FamilyOps::*op) {
        return [&ops, op, p](double mu) {
          Point q = p;
          q.mu = mu;
          return evaluate(ops, op, q);
        };
      };
      expectClose(evaluate(ops, &FamilyOps::dNegLogLikDMu, p),
                  richardsonDerivative(at(&FamilyOps::negLogLik), p.mu, h),
                  1e-8);
      // Differences the first derivative rather than the likelihood twice, which loses fewer
      // digits. An error in the first derivative can therefore make this check fail as well.
      expectClose(evaluate(ops, &FamilyOps::d2NegLogLikDMu2, p),
                  richardsonDerivative(at(&FamilyOps::dNegLogLikDMu), p.mu, h),
                  1e-8);
    }
  }
}

TEST(DistributionOps, ScaleDerivativesMatchFiniteDifferences) {
  for (const auto& family : interiorPoints()) {
    // The scale entries are null for Poisson and the binomial codes, so calling them would crash.
    if (!hasScaleDerivatives(family.code)) continue;
    const FamilyOps ops = distributionOps(family.code);
    for (const Point& p : family.points) {
      SCOPED_TRACE(testing::Message()
                   << "family " << static_cast<int>(family.code) << " y " << p.y << " mu " << p.mu);
      // Varies the scale of the observation while its weight stays fixed. The slope therefore
      // contains the factor iw, or w for the gamma shape, that the chain rule adds to the
      // derivative in the weighted scale.
      auto inScale = [&](RecordOperation FamilyOps::*op) {
        return [&ops, op, p](double scale) {
          Point q = p;
          q.scale = scale;
          return evaluate(ops, op, q);
        };
      };
      auto inMean = [&](RecordOperation FamilyOps::*op) {
        return [&ops, op, p](double mu) {
          Point q = p;
          q.mu = mu;
          return evaluate(ops, op, q);
        };
      };
      // Scale and mean get steps of their own because their sizes differ: at the second gamma
      // point the scale is 0.7 and the mean 1.1.
      const double hs = 1e-3 * p.scale;
      const double hm = 1e-3 * p.mu;
      expectClose(evaluate(ops, &FamilyOps::dNegLogLikDScale, p),
                  richardsonDerivative(inScale(&FamilyOps::negLogLik), p.scale, hs),
                  1e-8);
      // evaluate runs the first scale derivative before the second on the same record, so the
      // negative binomial finds work5 filled.
      expectClose(evaluate(ops, &FamilyOps::d2NegLogLikDScale2, p),
                  richardsonDerivative(inScale(&FamilyOps::dNegLogLikDScale), p.scale, hs),
                  1e-8);
      // The mixed derivative both ways round.
      const double mixed = evaluate(ops, &FamilyOps::d2NegLogLikDMuDScale, p);
      // The order of differentiation does not matter for a smooth likelihood, so one mixed value
      // has to match the scale slope of dNegLogLikDMu here and the mean slope of dNegLogLikDScale
      // next. This also ties the two first derivatives to each other.
      expectClose(
          mixed, richardsonDerivative(inScale(&FamilyOps::dNegLogLikDMu), p.scale, hs), 1e-8);
      expectClose(
          mixed, richardsonDerivative(inMean(&FamilyOps::dNegLogLikDScale), p.mu, hm), 1e-8);
    }
  }
}

TEST(DistributionOps, ChainRuleThroughEveryLinkMatchesFiniteDifferences) {
  // d/deta negLogLik(g^-1(eta)) = dNegLogLikDMu G and d2/deta2 = d2NegLogLikDMu2 G^2 +
  // dNegLogLikDMu G2, with G and G2 from the link, at a mean every link accepts.
  const LinkCode links[] = {LinkCode::kIdentity,
                            LinkCode::kLogit,
                            LinkCode::kProbit,
                            LinkCode::kLog,
                            LinkCode::kComplementaryLogLog,
                            LinkCode::kLogLog,
                            LinkCode::kReciprocal,
                            LinkCode::kPowerMinusTwo};
  for (const auto& family : interiorPoints()) {
    FamilyOps ops = distributionOps(family.code);
    Point p = family.points.front();
    // Replaces the mean of the family's first point. 0.6 lies strictly between 0 and 1, as the
    // binomial likelihood requires, and is positive, as the other likelihoods with a bounded mean
    // require.
    p.mu = 0.6;
    for (LinkCode link : links) {
      SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(family.code) << " link "
                                      << static_cast<int>(link));
      // Adds the link entries to the same ops, replacing those of the previous link while the
      // distribution entries stay in use. The assertion ends the test on failure, before the link
      // functions are called.
      ASSERT_TRUE(installLinkOps(link, &ops));
      const double eta = ops.linkFn(p.mu);
      // A step relative to eta would vanish at eta = 0, so below 0.01 in size the step is a fixed
      // 1e-3. For the identity link eta is 0.6 and the step 0.0006.
      const double h = 1e-3 * (std::fabs(eta) >= 0.01 ? std::fabs(eta) : 1.0);
      // Maps eta back to a mean with the inverse link before evaluating, so differences are taken
      // along the linear predictor. It holds ops by reference and thus follows the link installed
      // in this pass.
      auto alongEta = [&](RecordOperation FamilyOps::*op) {
        return [&ops, op, p](double e) {
          Point q = p;
          q.mu = ops.invLinkFn(e);
          return evaluate(ops, op, q);
        };
      };
      // Both link derivatives take the mean as their argument, not eta, which is why the slope
      // below calls invLinkFn first.
      const double g1 = ops.dMuDEta(p.mu);
      const double g2 = ops.d2MuDEta2(p.mu);
      const double d1 = evaluate(ops, &FamilyOps::dNegLogLikDMu, p);
      const double d2 = evaluate(ops, &FamilyOps::d2NegLogLikDMu2, p);
      expectClose(d1 * g1, richardsonDerivative(alongEta(&FamilyOps::negLogLik), eta, h), 1e-8);
      // Differentiates the product dNegLogLikDMu * G along eta. Both factors change with eta, and
      // the change in G is what produces the G2 term; holding G fixed would leave only d2 G^2.
      const double chainSlope = richardsonDerivative(
          [&](double e) {
            return alongEta(&FamilyOps::dNegLogLikDMu)(e) * ops.dMuDEta(ops.invLinkFn(e));
          },
          eta,
          h);
      expectClose(d2 * g1 * g1 + d1 * g2, chainSlope, 1e-8);
    }
  }
}

TEST(DistributionOps, KernelSlopeIsResidualOverVariance) {
  // d/dmu logLikKernel(y, mu) = (y - mu) / V(mu): the kernel is the quasi-likelihood of V.
  for (const auto& family : interiorPoints()) {
    const FamilyOps ops = distributionOps(family.code);
    for (const Point& p : family.points) {
      SCOPED_TRACE(testing::Message()
                   << "family " << static_cast<int>(family.code) << " y " << p.y << " mu " << p.mu);
      // Passes the scale as k without dividing by the weight, since neither the kernel nor
      // varianceFunction receives one. Both sides must get the same k for the negative binomial to
      // agree.
      const double k = p.scale;
      auto kernel = [&](double mu) { return ops.logLikKernel(p.y, mu, k); };
      const double slope = richardsonDerivative(kernel, p.mu, 1e-3 * p.mu);
      // At the first gamma point the right side is (2.2 - 1.6) / 1.6^2 = 0.234375, and the
      // kernel's slope y/mu^2 - 1/mu = 0.859375 - 0.625 gives the same.
      expectClose(slope, (p.y - p.mu) / varianceFunction(family.code, p.mu, k), 1e-8);
    }
  }
}

TEST(VarianceFunction, ValuesAndDerivative) {
  struct Case {
    DistributionCode code;
    double mu;
    double k;
    double expected;
  };
  // The means and k are exact binary fractions, as are the results, so the values can be compared
  // for equality. The negative binomial row is 2 + 0.5 * 2^2 = 4.
  const std::vector<Case> cases = {
      {DistributionCode::kNormal, 3.5, 0, 1.0},
      {DistributionCode::kPoisson, 3.5, 0, 3.5},
      {DistributionCode::kBinary, 0.25, 0, 0.1875},
      {DistributionCode::kBinomial, 0.25, 0, 0.1875},
      {DistributionCode::kGamma, 1.5, 0, 2.25},
      {DistributionCode::kInverseGaussian, 1.5, 0, 3.375},
      {DistributionCode::kNegativeBinomial, 2.0, 0.5, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(varianceFunction(c.code, c.mu, c.k), c.expected);
    auto v = [&](double mu) { return varianceFunction(c.code, mu, c.k); };
    // An absolute tolerance is used because the normal family's derivative is exactly 0, where a
    // relative one would leave no room.
    EXPECT_NEAR(varianceDerivative(c.code, c.mu, c.k), richardsonDerivative(v, c.mu, 1e-3), 1e-9);
  }
  EXPECT_TRUE(isMissing(varianceFunction(DistributionCode::kMultinomial, 0.5, 0)));
  // Code 7 has no case in the switch and falls to the default branch.
  EXPECT_TRUE(isMissing(varianceDerivative(static_cast<DistributionCode>(7), 0.5, 0)));
}

TEST(DistributionOps, GuardsGiveMissing) {
  struct Case {
    DistributionCode code;
    RecordOperation FamilyOps::*op;
    Point point;
  };
  using F = FamilyOps;
  // Equal to kOverflowRoot. The guards compare with >=, so the bound itself must already be
  // refused; in the normal row the added 1 is lost in rounding and the residual equals the bound.
  const double huge = 1.3407807929943e154;
  // Some rows are less obvious. The normal deviance refuses scale 0 although its value does not
  // use the scale, and the binomial deviance refuses y = 1 with mu = 1 although the fit is
  // perfect. The mean 1e-110 is positive but lies below the smallest argument allowed for the
  // logarithm.
  const std::vector<Case> cases = {
      {DistributionCode::kNormal, &F::devianceTerm, {1, 0.5, 0.0, 1, 0}},
      {DistributionCode::kNormal, &F::devianceTerm, {huge, -1.0, 1.0, 1, 0}},
      {DistributionCode::kPoisson, &F::negLogLik, {1, 0.0, 1, 1, 0}},
      {DistributionCode::kPoisson, &F::negLogLik, {-1, 2.0, 1, 1, 0}},
      {DistributionCode::kPoisson, &F::devianceTerm, {1, 2.0, 0.0, 1, 0}},
      {DistributionCode::kPoisson, &F::devianceTerm, {1, -2.0, 1, 1, 0}},
      {DistributionCode::kPoisson, &F::devianceTerm, {-1, 2.0, 1, 1, 0}},
      {DistributionCode::kBinary, &F::negLogLik, {1, 0.0, 1, 1, 0}},
      {DistributionCode::kBinary, &F::negLogLik, {0, 1.0, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::negLogLik, {1, 1.2, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {1, 0.5, 0.0, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {-0.1, 0.5, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {1.1, 0.5, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {0.5, -0.1, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {0.5, 1.1, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {1.0, 1.0, 1, 1, 0}},
      {DistributionCode::kBinomial, &F::devianceTerm, {0.5, 0.0, 1, 1, 4}},
      {DistributionCode::kBinomial, &F::devianceTerm, {0.5, 1e-110, 1, 1, 4}},
      {DistributionCode::kBinomial, &F::devianceTerm, {0.0, 1.0, 1, 1, 0}},
      {DistributionCode::kGamma, &F::negLogLik, {0.0, 1.0, 1, 1, 0}},
      {DistributionCode::kGamma, &F::negLogLik, {1.0, -1.0, 1, 1, 0}},
      {DistributionCode::kGamma, &F::negLogLik, {1.0, 1.0, 0.0, 1, 0}},
      {DistributionCode::kGamma, &F::devianceTerm, {1.0, 1.0, 0.0, 1, 0}},
      {DistributionCode::kGamma, &F::devianceTerm, {-1.0, 1.0, 1, 1, 0}},
      {DistributionCode::kGamma, &F::devianceTerm, {1.0, 1e-155, 1, 1, 0}},
      {DistributionCode::kGamma, &F::devianceTerm, {1.0, huge, 1, 1, 0}},
      {DistributionCode::kGamma, &F::devianceTerm, {huge, 1.0, 1, 1, 0}},
      {DistributionCode::kInverseGaussian, &F::negLogLik, {0.0, 1.0, 1, 1, 0}},
      {DistributionCode::kInverseGaussian, &F::negLogLik, {1.0, 0.0, 1, 1, 0}},
      {DistributionCode::kInverseGaussian, &F::devianceTerm, {1.0, 1.0, 0.0, 1, 0}},
      {DistributionCode::kInverseGaussian, &F::devianceTerm, {-1.0, 1.0, 1, 1, 0}},
      {DistributionCode::kInverseGaussian, &F::devianceTerm, {1.0, 1e-16, 1, 1, 0}},
      {DistributionCode::kNegativeBinomial, &F::negLogLik, {1.0, 1.0, -0.5, 1, 0}},
      {DistributionCode::kNegativeBinomial, &F::negLogLik, {-1.0, 1.0, 0.5, 1, 0}},
      {DistributionCode::kNegativeBinomial, &F::negLogLik, {1.0, 0.0, 0.5, 1, 0}},
      {DistributionCode::kNegativeBinomial, &F::devianceTerm, {1.0, 1e-16, 0.5, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(c.code) << " y " << c.point.y
                                    << " mu " << c.point.mu << " scale " << c.point.scale);
    const FamilyOps ops = distributionOps(c.code);
    // The deviance reads no work values; evaluated alone it shows its own guard.
    ObsEval obs = makeRecord(c.point);
    // Going through evaluate would run negLogLik first, which is not needed here.
    const double value =
        c.op == &F::devianceTerm ? ops.devianceTerm(&obs) : evaluate(ops, c.op, c.point);
    EXPECT_TRUE(isMissing(value));
  }
  struct KernelCase {
    DistributionCode code;
    double y;
    double mu;
    double k;
  };
  // The two rows with negative k fail different halves of the same check: the first gives d = 2
  // and ratio = -1, the second d = -1 and ratio = 2.
  const std::vector<KernelCase> kernelCases = {
      {DistributionCode::kPoisson, 1, 0.0, 0},
      {DistributionCode::kGamma, 1, -1.0, 0},
      {DistributionCode::kNegativeBinomial, 1, 0.0, 0.5},
      {DistributionCode::kNegativeBinomial, 1, 1.0, -0.5},  // k mu d < 0
      {DistributionCode::kNegativeBinomial, 1, 1.0, -2.0},  // d < 0
  };
  for (const auto& c : kernelCases) {
    SCOPED_TRACE(testing::Message()
                 << "family " << static_cast<int>(c.code) << " mu " << c.mu << " k " << c.k);
    EXPECT_TRUE(isMissing(distributionOps(c.code).logLikKernel(c.y, c.mu, c.k)));
  }
}

TEST(DistributionOps, EdgeValues) {
  const FamilyOps poisson = distributionOps(DistributionCode::kPoisson);
  // The y = 0 branch gives 2 w mu = 2 * 3 * 2 = 12, where the general formula would yield NaN.
  EXPECT_EQ(evaluate(poisson, &FamilyOps::devianceTerm, {0.0, 2.0, 1.0, 3.0, 0}), 12.0);
  const FamilyOps binary = distributionOps(DistributionCode::kBinary);
  // With y = 0 the event part is skipped and trials of 0 count as one, so what remains is 2 w ln(1
  // / (1 - mu)).
  EXPECT_NEAR(evaluate(binary, &FamilyOps::devianceTerm, {0.0, 0.25, 1.0, 2.0, 0}),
              2.0 * 2.0 * std::log(1.0 / 0.75),
              1e-15);
  const FamilyOps gamma = distributionOps(DistributionCode::kGamma);
  EXPECT_TRUE(isMissing(evaluate(gamma, &FamilyOps::negLogLik, {0.0, 1.0, 1.0, 1.0, 0})));
  // The likelihood accepts this tiny mean, so the missing value comes from the deviance's own
  // lower bound on mu.
  EXPECT_TRUE(isMissing(evaluate(gamma, &FamilyOps::devianceTerm, {1.0, 1e-155, 1.0, 1.0, 0})));
}

TEST(NegativeBinomial, SmallDispersionTakesPoissonLimits) {
  // At k' = s / w <= 1e-8 the likelihood is mu - y ln mu and the scale derivatives are the
  // limits as k -> 0 of the exact likelihood's, here from mp.diff of the exact negative log
  // likelihood at k = 1e-50 (120 digits), divided by w and w^2.
  struct Case {
    double y;
    double mu;
    double weight;
    double dScale;
    double d2Scale2;
  };
  // The second row by hand: -0.5 * 1.7^2 / 2 = -0.7225 for the first derivative and (2/3) * 1.7^3
  // / 4 = 0.81883 for the second, showing the division by w and then by w^2.
  const std::vector<Case> cases = {
      {3.0, 2.2, 1.0, 1.1800000000000001, -2.421333333333334},
      {0.0, 1.7, 2.0, -0.72249999999999996, 0.81883333333333327},
      {5.0, 0.4, 0.5, -16.16, 116.97066666666667},
  };
  const FamilyOps ops = distributionOps(DistributionCode::kNegativeBinomial);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "y " << c.y << " mu " << c.mu);
    // Scaling by the weight makes k' = 1e-9 in every row, below the limit of 1e-8 whatever the
    // weight.
    const Point p{c.y, c.mu, 1e-9 * c.weight, c.weight, 0};
    // The expected value has no weight factor even for weights 2 and 0.5, because the weight acts
    // only through k'.
    expectClose(evaluate(ops, &FamilyOps::negLogLik, p), c.mu - c.y * std::log(c.mu), 1e-15);
    expectClose(evaluate(ops, &FamilyOps::dNegLogLikDScale, p), c.dScale, 1e-14);
    expectClose(evaluate(ops, &FamilyOps::d2NegLogLikDScale2, p), c.d2Scale2, 1e-14);
  }
  // The deviance switches to the Poisson form only below |k| = 1e-6.
  const Point small{4.0, 2.5, 5e-7, 1.0, 0};
  // At this scale the likelihood would still take its exact form, since 5e-7 exceeds its own limit
  // of 1e-8.
  expectClose(evaluate(ops, &FamilyOps::devianceTerm, small),
              2.0 * (4.0 * std::log(4.0 / 2.5) - 4.0 + 2.5),
              1e-15);
  const Point moderate{4.0, 2.5, 1e-5, 1.0, 0};
  // The Poisson form would give 0.7600290, about 2.25e-5 more, so the tolerance is tight enough to
  // show that the exact form ran.
  expectClose(evaluate(ops, &FamilyOps::devianceTerm, moderate), 0.7600065346408639, 1e-9);
}

TEST(InstallDistributionOps, EntriesPerFamily) {
  for (int32_t code : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(code);
    FamilyOps ops{};
    ASSERT_TRUE(installDistributionOps(static_cast<DistributionCode>(code), &ops));
    EXPECT_NE(ops.negLogLik, nullptr);
    EXPECT_NE(ops.pearsonTerm, nullptr);
    EXPECT_NE(ops.devianceTerm, nullptr);
    EXPECT_NE(ops.dNegLogLikDMu, nullptr);
    EXPECT_NE(ops.d2NegLogLikDMu2, nullptr);
    EXPECT_NE(ops.logLikKernel, nullptr);
    const bool scaled = hasScaleDerivatives(static_cast<DistributionCode>(code));
    // Compares presence with the expected flag, so a missing entry and an unwanted one both fail.
    EXPECT_EQ(ops.dNegLogLikDScale != nullptr, scaled);
    EXPECT_EQ(ops.d2NegLogLikDScale2 != nullptr, scaled);
    EXPECT_EQ(ops.d2NegLogLikDMuDScale != nullptr, scaled);
    // Installing a distribution must leave the link entries as they were, here null from the
    // value-initialised struct.
    EXPECT_EQ(ops.linkFn, nullptr);
  }
  FamilyOps binary{};
  FamilyOps binomial{};
  installDistributionOps(DistributionCode::kBinary, &binary);
  installDistributionOps(DistributionCode::kBinomial, &binomial);
  // Equal pointers show that both codes share one implementation, so a change for one also affects
  // the other.
  EXPECT_EQ(binary.negLogLik, binomial.negLogLik);
  EXPECT_EQ(binary.devianceTerm, binomial.devianceTerm);
  // Code 10 is refused here yet accepted by distributionHasFamily below: it has a family but none
  // of these operations.
  for (int32_t code : {7, 8, 9, 10, 11, -1}) {
    SCOPED_TRACE(code);
    FamilyOps ops{};
    EXPECT_FALSE(installDistributionOps(static_cast<DistributionCode>(code), &ops));
    EXPECT_EQ(ops.negLogLik, nullptr);
    EXPECT_EQ(ops.logLikKernel, nullptr);
  }
  for (int32_t code : {0, 1, 2, 3, 4, 5, 6, 10}) EXPECT_TRUE(distributionHasFamily(code));
  for (int32_t code : {-1, 7, 8, 9, 11}) EXPECT_FALSE(distributionHasFamily(code));
}

}  // namespace
}  // namespace clustfit::families
