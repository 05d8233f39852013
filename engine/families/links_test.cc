// Link operations: values against mpmath 1.2.1 (40 digits: mp.log, mp.exp, mp.erfinv,
// mp.ncdf), derivatives against finite differences of the functions they differentiate, guards
// and the tails of the guarded logarithm and exponential.
#include "engine/families/links.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/families/family_test_util.h"
#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

using testing_util::expectClose;
using testing_util::richardsonDerivative;

// This is 2^-53, half the spacing of doubles just above 1, so 4 * kEps is about 4.4e-16.
constexpr double kEps = 1.110223024625157e-16;

// EXPECT_TRUE is used because the fatal assertions need a function that returns void. A failed
// install is therefore reported while the test goes on with null pointers.
FamilyOps linkOps(LinkCode link) {
  FamilyOps ops{};
  EXPECT_TRUE(installLinkOps(link, &ops));
  return ops;
}

// x is a mean when the case feeds linkFn and a linear predictor when it feeds invLinkFn.
struct LinkValueCase {
  LinkCode link;
  double x;
  double expected;
};

TEST(LinkFn, MatchesReference) {
  // g(mu) by its definition in mpmath.
  const std::vector<LinkValueCase> cases = {
      {LinkCode::kIdentity, -2.5, -2.5},
      {LinkCode::kIdentity, 4.0, 4.0},
      {LinkCode::kLogit, 0.1, -2.1972245773362193},
      {LinkCode::kLogit, 0.35, -0.61903920840622353},
      {LinkCode::kLogit, 0.5, 0.0},
      {LinkCode::kLogit, 0.8, 1.3862943611198909},
      {LinkCode::kLogit, 0.97, 3.4760986898352722},
      {LinkCode::kProbit, 0.1, -1.2815515655446004},
      {LinkCode::kProbit, 0.35, -0.38532046640756768},
      {LinkCode::kProbit, 0.5, 0.0},
      {LinkCode::kProbit, 0.8, 0.84162123357291436},
      {LinkCode::kProbit, 0.97, 1.8807936081512505},
      {LinkCode::kLog, 0.05, -2.9957322735539909},
      {LinkCode::kLog, 1.3, 0.26236426446749109},
      {LinkCode::kLog, 20.0, 2.995732273553991},
      {LinkCode::kComplementaryLogLog, 0.1, -2.2503673273124452},
      {LinkCode::kComplementaryLogLog, 0.35, -0.84215099072473291},
      {LinkCode::kComplementaryLogLog, 0.5, -0.36651292058166433},
      {LinkCode::kComplementaryLogLog, 0.8, 0.47588499532711076},
      {LinkCode::kComplementaryLogLog, 0.97, 1.2546349002858597},
      {LinkCode::kLogLog, 0.1, -0.83403244524795578},
      {LinkCode::kLogLog, 0.35, -0.048620744579389176},
      {LinkCode::kLogLog, 0.5, 0.36651292058166433},
      {LinkCode::kLogLog, 0.8, 1.4999399867595158},
      {LinkCode::kLogLog, 0.97, 3.491366950083786},
      {LinkCode::kReciprocal, 0.4, 2.4999999999999999},
      {LinkCode::kReciprocal, 2.5, 0.4},
      {LinkCode::kReciprocal, -1.5, -0.66666666666666667},
      {LinkCode::kPowerMinusTwo, 0.3, 11.111111111111112},
      {LinkCode::kPowerMinusTwo, 1.7, 0.34602076124567476},
      {LinkCode::kPowerMinusTwo, 5.0, 0.04},
  };
  // The trace adds the link code and the argument to a failure message, since every case shares
  // the same assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " mu " << c.x);
    // The tolerance below adds an absolute part to the relative one because some references are
    // exactly 0, as for the logit and probit at 0.5, where a relative bound alone would demand
    // equality.
    const double value = linkOps(c.link).linkFn(c.x);
    // The complementary log-log loses ln(1 - mu)'s rounding of 1 - mu; 4 eps covers it.
    EXPECT_NEAR(value, c.expected, 1e-14 * std::fabs(c.expected) + 4 * kEps);
  }
}

TEST(InvLinkFn, MatchesReference) {
  // g^-1(eta) by its definition in mpmath. The complementary log-log and log-log inverses form
  // 1 - e^-e and e^-e, which keep only absolute accuracy near 0 and 1.
  const std::vector<LinkValueCase> cases = {
      {LinkCode::kIdentity, -1.2, -1.2},
      {LinkCode::kIdentity, 3.5, 3.5},
      {LinkCode::kLogit, -30.0, 9.357622968839299e-14},
      {LinkCode::kLogit, -2.0, 0.11920292202211756},
      {LinkCode::kLogit, 0.4, 0.59868766011245201},
      {LinkCode::kLogit, 3.0, 0.95257412682243322},
      {LinkCode::kLogit, 40.0, 1.0},
      {LinkCode::kProbit, -9.0, 1.1285884059538406e-19},
      {LinkCode::kProbit, -1.5, 0.066807201268858066},
      {LinkCode::kProbit, 0.25, 0.59870632568292372},
      {LinkCode::kProbit, 2.0, 0.97724986805182079},
      {LinkCode::kLog, -50.0, 1.9287498479639178e-22},
      {LinkCode::kLog, 0.7, 2.0137527074704764},
      {LinkCode::kLog, 300.0, 1.9424263952412559e+130},
      {LinkCode::kComplementaryLogLog, -40.0, 4.248354255291589e-18},
      {LinkCode::kComplementaryLogLog, -1.0, 0.30779937244465365},
      {LinkCode::kComplementaryLogLog, 0.5, 0.80770435445203507},
      {LinkCode::kComplementaryLogLog, 2.0, 0.99938202101066891},
      {LinkCode::kLogLog, -2.0, 6.179789893310935e-4},
      {LinkCode::kLogLog, -0.5, 0.19229564554796493},
      {LinkCode::kLogLog, 1.0, 0.69220062755534635},
      {LinkCode::kLogLog, 35.0, 0.99999999999999937},
      {LinkCode::kReciprocal, 0.25, 4.0},
      {LinkCode::kReciprocal, -4.0, -0.25},
      {LinkCode::kPowerMinusTwo, 0.01, 9.9999999999999999},
      {LinkCode::kPowerMinusTwo, 2.0, 0.70710678118654752},
      {LinkCode::kPowerMinusTwo, 9.0, 0.33333333333333333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " eta " << c.x);
    const double value = linkOps(c.link).invLinkFn(c.x);
    // expFn's error grows as 1e-16 |eta| for the log link's large arguments.
    const double relative = 1e-14 + 1e-16 * std::fabs(c.x);
    // At eta = 300 the relative part is 1e-14 + 3e-14 = 4e-14. For references far below 4.4e-16,
    // such as the log link at -50, the absolute part decides.
    EXPECT_NEAR(value, c.expected, relative * std::fabs(c.expected) + 4 * kEps);
  }
}

// For each mean the test goes to eta through the link, differentiates the inverse link there
// numerically, and compares the result with the closed forms, which take mu. An error in the link,
// its inverse or either derivative breaks the agreement.
TEST(LinkOps, DerivativesMatchFiniteDifferences) {
  struct Case {
    LinkCode link;
    std::vector<double> means;
  };
  // These means are shared by the links whose domain is the open interval (0, 1); the other links
  // get means from their own ranges, including negative ones where the link accepts them.
  const std::vector<double> unitInterval = {0.1, 0.35, 0.5, 0.8, 0.97};
  const std::vector<Case> cases = {
      {LinkCode::kIdentity, {-2.5, 0.3, 4.0}},
      {LinkCode::kLogit, unitInterval},
      {LinkCode::kProbit, unitInterval},
      {LinkCode::kLog, {0.05, 1.3, 20.0}},
      {LinkCode::kComplementaryLogLog, unitInterval},
      {LinkCode::kLogLog, unitInterval},
      {LinkCode::kReciprocal, {0.4, 2.5, -1.5}},
      {LinkCode::kPowerMinusTwo, {0.3, 1.7, 5.0}},
  };
  for (const auto& c : cases) {
    const FamilyOps ops = linkOps(c.link);
    for (double mu : c.means) {
      SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " mu " << mu);
      const double eta = ops.linkFn(mu);
      // The step scales with eta but falls back to 1e-3 when |eta| < 0.01. The logit at mu = 0.5
      // has eta = 0 and would otherwise get a step of 0; at mu = 0.1, eta is about -2.197 and h
      // about 0.0022.
      const double h = 1e-3 * (std::fabs(eta) >= 0.01 ? std::fabs(eta) : 1.0);
      // The inverse undoes the link.
      expectClose(ops.invLinkFn(eta), mu, 1e-13);
      const double first = richardsonDerivative(ops.invLinkFn, eta, h);
      expectClose(ops.dMuDEta(mu), first, 1e-8, 1e-4);
      // dMuDEta takes the mean, so it is composed with the inverse link to become a function of
      // eta. Differentiating it with respect to mu instead would miss a factor d mu / d eta.
      auto slope = [&ops](double e) { return ops.dMuDEta(ops.invLinkFn(e)); };
      const double second = richardsonDerivative(slope, eta, h);
      expectClose(ops.d2MuDEta2(mu), second, 1e-8, 1e-4);
    }
  }
}

TEST(LinkOps, GuardsGiveMissing) {
  // The third member is a filler that is not read here. The endpoints 0 and 1 are included because
  // the domains are open intervals.
  const std::vector<LinkValueCase> linkCases = {
      {LinkCode::kLogit, 0.0, 0},
      {LinkCode::kLogit, 1.0, 0},
      {LinkCode::kLogit, -0.2, 0},
      {LinkCode::kProbit, 0.0, 0},
      {LinkCode::kProbit, 1.0, 0},
      {LinkCode::kComplementaryLogLog, 0.0, 0},
      {LinkCode::kComplementaryLogLog, 1.5, 0},
      {LinkCode::kLogLog, 0.0, 0},
      {LinkCode::kLogLog, 1.0, 0},
      {LinkCode::kReciprocal, 0.0, 0},
      {LinkCode::kPowerMinusTwo, 0.0, 0},
  };
  for (const auto& c : linkCases) {
    SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " mu " << c.x);
    EXPECT_TRUE(isMissing(linkOps(c.link).linkFn(c.x)));
  }
  // 710 lies just above the exponential's limit of about 709.78, and the log-log case is negative
  // because that inverse negates eta first. The identity, logit and probit inverses have no branch
  // that returns the missing value, so they are absent.
  const std::vector<LinkValueCase> inverseCases = {
      {LinkCode::kLog, 710.0, 0},
      {LinkCode::kComplementaryLogLog, 710.0, 0},
      {LinkCode::kLogLog, -710.0, 0},
      {LinkCode::kReciprocal, 0.0, 0},
      {LinkCode::kPowerMinusTwo, 0.0, 0},
      {LinkCode::kPowerMinusTwo, -1.0, 0},
  };
  for (const auto& c : inverseCases) {
    SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " eta " << c.x);
    EXPECT_TRUE(isMissing(linkOps(c.link).invLinkFn(c.x)));
  }
}

TEST(LinkOps, TailsAndLimits) {
  // In the first check below, 20 stands near the size of the result, about 19.32. The second
  // leaves out ln(mu), about -1e-9, and its tolerance also covers rounding in mu, which the
  // division by 1e-8 magnifies.
  const FamilyOps logit = linkOps(LinkCode::kLogit);
  // Tangent of ln at 1e-8 for mu = 1e-9, minus ln(1 - 1e-9).
  EXPECT_NEAR(logit.linkFn(1e-9),
              (1e-9 - 1e-8) / 1e-8 - 18.420680743952367 - std::log1p(-1e-9),
              4 * kEps * 20);
  // The same tangent for 1 - mu when mu is within 1e-8 of 1.
  EXPECT_NEAR(
      logit.linkFn(1.0 - 1e-9), 18.420680743952367 - (0.99999999 - (1.0 - 1e-9)) / 1e-8, 1e-7);
  // Exact equality is right here, since past the underflow bound the inverse returns the literals
  // 1.0 and 0.0 without calling expFn.
  EXPECT_EQ(logit.invLinkFn(800.0), 1.0);
  EXPECT_EQ(logit.invLinkFn(-800.0), 0.0);
  const FamilyOps log = linkOps(LinkCode::kLog);
  EXPECT_EQ(log.invLinkFn(-710.0), 0.0);
  EXPECT_NEAR(log.linkFn(1e-9), -0.9 - 18.420680743952367, 20 * kEps);
  const FamilyOps cloglog = linkOps(LinkCode::kComplementaryLogLog);
  EXPECT_EQ(cloglog.invLinkFn(7.0), 1.0);  // e^7 > 708.3964185
  // Without their guards these two derivatives would evaluate 0 times -infinity at mu = 1 and give
  // NaN, which would fail the comparison.
  EXPECT_EQ(cloglog.dMuDEta(1.0), 0.0);
  EXPECT_EQ(cloglog.d2MuDEta2(1.0), 0.0);
  const FamilyOps loglog = linkOps(LinkCode::kLogLog);
  // The inverse negates eta, so -7 gives e = e^7, about 1097, which is past the underflow bound
  // and leaves a mean of exactly 0.
  EXPECT_EQ(loglog.invLinkFn(-7.0), 0.0);
  EXPECT_EQ(loglog.dMuDEta(0.0), 0.0);
  EXPECT_EQ(loglog.d2MuDEta2(0.0), 0.0);
  const FamilyOps identity = linkOps(LinkCode::kIdentity);
  EXPECT_EQ(identity.dMuDEta(123.0), 1.0);
  EXPECT_EQ(identity.d2MuDEta2(123.0), 0.0);
}

TEST(SharedPieces, ClampedExpExtendedLogAndDensity) {
  // 709.8 and -708.4 each lie just outside a threshold, so a bound moved outwards by a few
  // hundredths shows up here.
  EXPECT_TRUE(isMissing(clampedExp(709.8)));
  EXPECT_EQ(clampedExp(-708.4), 0.0);
  EXPECT_NEAR(clampedExp(1.5), 4.4816890703380648, 4 * kEps * 4.5);  // mp.exp(1.5)
  EXPECT_EQ(extendedLog(2.0), std::log(2.0));
  // At exactly 1e-8 the strict comparison selects the tangent, whose linear term is 0, so the
  // result equals the stored logarithm bit for bit.
  EXPECT_EQ(extendedLog(1e-8), (1e-8 - 1e-8) / 1e-8 - 18.420680743952367);
  EXPECT_NEAR(extendedLog(0.0), -19.420680743952367, 20 * kEps);
  // mp.npdf.
  EXPECT_NEAR(normalDensity(0.0), 0.39894228040143268, 2 * kEps);
  EXPECT_NEAR(normalDensity(1.7), 0.09404907737688693, 1e-15);
  // The bound is relative to the tiny density, because an absolute one near 1e-15 would accept 0
  // as well.
  EXPECT_NEAR(normalDensity(-30.0), 1.4736461348785475e-196, 1e-13 * 1.5e-196);
  // The exponent is -800, below the underflow bound, so the density is exactly 0.
  EXPECT_EQ(normalDensity(40.0), 0.0);
}

TEST(InstallLinkOps, CodesWithoutOperationsLeaveThemEmpty) {
  for (int32_t code : {0, 9, 10, 11, -1}) {
    SCOPED_TRACE(code);
    FamilyOps ops{};
    // A non-null pointer is planted first so that the test shows linkFn being cleared, not merely
    // left null by the initialisation above.
    ops.linkFn = [](double x) { return x; };
    EXPECT_FALSE(installLinkOps(static_cast<LinkCode>(code), &ops));
    EXPECT_EQ(ops.linkFn, nullptr);
    EXPECT_EQ(ops.invLinkFn, nullptr);
    EXPECT_EQ(ops.dMuDEta, nullptr);
    EXPECT_EQ(ops.d2MuDEta2, nullptr);
  }
}

}  // namespace
}  // namespace clustfit::families
