// Family choice: requested distribution and link codes, fixed scale and level count against the
// installed operations, resolved codes, canonical flag, scale count and parameter counts.
#include "engine/families/family_choice.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/families/distributions.h"
#include "engine/families/links.h"

namespace clustfit::families {
namespace {

// Runs chooseFamily over a table of requests and compares the whole outcome with each row, then
// checks one installed family numerically, the cumulative work matrix and the link code check. A
// table row holds the request first, then the resolved codes and counts, then the codes whose
// operations should be installed. The test loop builds a second FamilyOps from those last codes
// with the same installers and compares it member by member. This shows which operations were
// chosen; whether their formulas are right is touched only by the Poisson test.
constexpr int32_t kDesignColumns = 3;
// Stands for a code without operations, so the expected FamilyOps keeps its value-initialized
// distribution members. The rows requesting distribution 10 or 7 use it.
constexpr auto kNoDistribution = static_cast<DistributionCode>(-1);

// Rows fill this aggregate by position, so a field that is added or moved must be matched in every
// row. Neighbouring bools and integers would otherwise swap meaning without a compile error.
struct ChoiceCase {
  const char* name;
  // Plain integers, as in FamilyRequest, let rows ask for codes that have no family or link, such
  // as distribution 7 or link 9.
  int32_t distribution;
  int32_t link;
  bool fixedScale;
  // Also determines the reference level of the request, which is always the last one.
  int32_t levels;
  // Expected outcome.
  DistributionCode resolved;
  // The recorded link, which can differ from linkOps: a multinomial identity request records logit
  // but keeps the identity operations.
  LinkCode resolvedLink;
  // Reflects the link as it stood before a cumulative model replaced it, which is why
  // PoissonThreeLevelsLogBecomesLogit expects true beside a logit link.
  bool canonical;
  // Stays true when the scale is fixed; only freeScale drops to 0 then, as the two NormalDefault
  // and NormalFixedScale rows show.
  bool hasScale;
  int32_t freeScale;
  bool multinomial;
  // Compared only in multinomial rows; elsewhere it is just a placeholder false.
  bool generalizedLogit;
  // Written as a formula in p so that a row shows which count applies: with p = 3 and four levels,
  // 4 - 2 + p is 5 and (4 - 1) * p is 9.
  int32_t meanParameters;
  // Whose operations are installed (kNoDistribution / kDefault: none).
  DistributionCode distributionOps;
  // Rows requesting link 10, directly or by default from distribution 10, expect kDefault here,
  // since the generalized logit installs no link operations.
  LinkCode linkOps;
};

// The function-local static is built on the first call and then shared by reference, so no table
// is constructed during static initialization.
const std::vector<ChoiceCase>& choiceCases() {
  using D = DistributionCode;
  using L = LinkCode;
  const int32_t p = kDesignColumns;
  static const std::vector<ChoiceCase> cases = {
      // name, dist, link, fixed, L -> resolved, link, canonical, hasScale, free, multinomial,
      // glogit, mean parameters, distribution ops, link ops
      {"NormalDefault",
       0,
       0,
       false,
       0,
       D::kNormal,
       L::kIdentity,
       true,
       true,
       1,
       false,
       false,
       p,
       D::kNormal,
       L::kIdentity},
      {"NormalFixedScale",
       0,
       0,
       true,
       0,
       D::kNormal,
       L::kIdentity,
       true,
       true,
       0,
       false,
       false,
       p,
       D::kNormal,
       L::kIdentity},
      {"NormalLog",
       0,
       4,
       false,
       0,
       D::kNormal,
       L::kLog,
       false,
       true,
       1,
       false,
       false,
       p,
       D::kNormal,
       L::kLog},
      {"PoissonDefault",
       1,
       0,
       false,
       0,
       D::kPoisson,
       L::kLog,
       true,
       false,
       0,
       false,
       false,
       p,
       D::kPoisson,
       L::kLog},
      {"PoissonIdentity",
       1,
       1,
       false,
       0,
       D::kPoisson,
       L::kIdentity,
       false,
       false,
       0,
       false,
       false,
       p,
       D::kPoisson,
       L::kIdentity},
      {"BinaryTwoLevels",
       2,
       0,
       false,
       2,
       D::kBinomial,
       L::kLogit,
       true,
       false,
       0,
       false,
       false,
       p,
       D::kBinary,
       L::kLogit},
      {"BinaryProbit",
       2,
       3,
       false,
       2,
       D::kBinomial,
       L::kProbit,
       false,
       false,
       0,
       false,
       false,
       p,
       D::kBinary,
       L::kProbit},
      {"BinaryNumericResponse",
       2,
       0,
       false,
       0,
       D::kBinary,
       L::kLogit,
       true,
       false,
       0,
       false,
       false,
       p,
       D::kBinary,
       L::kLogit},
      {"BinomialEventsTrials",
       3,
       5,
       false,
       0,
       D::kBinomial,
       L::kComplementaryLogLog,
       false,
       false,
       0,
       false,
       false,
       p,
       D::kBinomial,
       L::kComplementaryLogLog},
      {"GammaDefault",
       4,
       0,
       false,
       0,
       D::kGamma,
       L::kReciprocal,
       true,
       true,
       1,
       false,
       false,
       p,
       D::kGamma,
       L::kReciprocal},
      {"GammaLog",
       4,
       4,
       false,
       0,
       D::kGamma,
       L::kLog,
       false,
       true,
       1,
       false,
       false,
       p,
       D::kGamma,
       L::kLog},
      {"InverseGaussianNeverCanonical",
       5,
       0,
       false,
       0,
       D::kInverseGaussian,
       L::kPowerMinusTwo,
       false,
       true,
       1,
       false,
       false,
       p,
       D::kInverseGaussian,
       L::kPowerMinusTwo},
      {"NegativeBinomialNeverCanonical",
       6,
       0,
       false,
       0,
       D::kNegativeBinomial,
       L::kLog,
       false,
       true,
       1,
       false,
       false,
       p,
       D::kNegativeBinomial,
       L::kLog},
      {"NegativeBinomialFixedScale",
       6,
       0,
       true,
       0,
       D::kNegativeBinomial,
       L::kLog,
       false,
       true,
       0,
       false,
       false,
       p,
       D::kNegativeBinomial,
       L::kLog},
      // Three or more levels make any request multinomial.
      {"BinaryFourLevelsCumulativeLogit",
       2,
       0,
       false,
       4,
       D::kMultinomial,
       L::kLogit,
       true,
       false,
       0,
       true,
       false,
       4 - 2 + p,
       D::kBinary,
       L::kLogit},
      {"BinaryFourLevelsGeneralizedLogit",
       2,
       10,
       false,
       4,
       D::kMultinomial,
       L::kGeneralizedLogit,
       false,
       false,
       0,
       true,
       true,
       (4 - 1) * p,
       D::kBinary,
       L::kDefault},
      {"MultinomialDefaultIsGeneralizedLogit",
       10,
       0,
       false,
       3,
       D::kMultinomial,
       L::kGeneralizedLogit,
       false,
       false,
       0,
       true,
       true,
       (3 - 1) * p,
       kNoDistribution,
       L::kDefault},
      {"MultinomialProbit",
       10,
       3,
       false,
       5,
       D::kMultinomial,
       L::kProbit,
       false,
       false,
       0,
       true,
       false,
       5 - 2 + p,
       kNoDistribution,
       L::kProbit},
      {"MultinomialLogLog",
       10,
       6,
       false,
       3,
       D::kMultinomial,
       L::kLogLog,
       false,
       false,
       0,
       true,
       false,
       3 - 2 + p,
       kNoDistribution,
       L::kLogLog},
      {"MultinomialIdentityBecomesLogit",
       10,
       1,
       false,
       3,
       D::kMultinomial,
       L::kLogit,
       false,
       false,
       0,
       true,
       false,
       3 - 2 + p,
       kNoDistribution,
       L::kIdentity},
      {"PoissonThreeLevelsLogBecomesLogit",
       1,
       0,
       false,
       3,
       D::kMultinomial,
       L::kLogit,
       true,
       false,
       0,
       true,
       false,
       3 - 2 + p,
       D::kPoisson,
       L::kLog},
      // The scale count is settled from the requested family before the level switch.
      {"ScaleCountSettledBeforeMultinomialSwitch",
       0,
       2,
       false,
       3,
       D::kMultinomial,
       L::kLogit,
       false,
       true,
       1,
       true,
       false,
       3 - 2 + p,
       D::kNormal,
       L::kLogit},
      // Codes without a family or link install nothing and are not refused.
      {"UnknownDistribution",
       7,
       0,
       false,
       0,
       static_cast<D>(7),
       L::kDefault,
       false,
       false,
       0,
       false,
       false,
       p,
       kNoDistribution,
       L::kDefault},
      {"UnknownLink",
       1,
       9,
       false,
       0,
       D::kPoisson,
       static_cast<L>(9),
       false,
       false,
       0,
       false,
       false,
       p,
       D::kPoisson,
       L::kDefault},
      {"GeneralizedLogitWithoutMultinomial",
       1,
       10,
       false,
       0,
       D::kPoisson,
       L::kGeneralizedLogit,
       false,
       false,
       0,
       false,
       false,
       p,
       D::kPoisson,
       L::kDefault},
  };
  return cases;
}

TEST(ChooseFamily, ResolvesRequests) {
  for (const auto& c : choiceCases()) {
    // Names the row in any failure message. The checks are EXPECT, not ASSERT, so one bad row does
    // not hide the later ones.
    SCOPED_TRACE(c.name);
    // A numeric response has 0 levels and so passes -1 as its reference level, which chooseFamily
    // reads only for generalized logits. Four levels pass 3.
    const FamilyRequest request{c.distribution,
                                c.link,
                                c.fixedScale,
                                c.levels,
                                /*referenceLevel=*/c.levels - 1,
                                kDesignColumns};
    FamilySelection selection{};
    chooseFamily(request, &selection);
    EXPECT_EQ(selection.distribution, c.resolved);
    EXPECT_EQ(selection.link, c.resolvedLink);
    EXPECT_EQ(selection.canonicalLink, c.canonical);
    EXPECT_EQ(selection.hasScale, c.hasScale);
    EXPECT_EQ(selection.freeScaleCount, c.freeScale);
    EXPECT_EQ(selection.multinomial, c.multinomial);
    EXPECT_EQ(selection.meanParameterCount, c.meanParameters);
    // The scale is counted even after the switch to a multinomial: the normal request with three
    // levels has 3 - 2 + 3 = 4 mean parameters and 5 in all.
    EXPECT_EQ(selection.initialParameterCount, c.meanParameters + c.freeScale);
    if (c.multinomial) {
      const MultinomialInfo& info = selection.multinomialInfo;
      EXPECT_EQ(info.levelCount, c.levels);
      EXPECT_EQ(info.generalizedLogit, c.generalizedLogit);
      // A cumulative model never copies the requested level, so the 0 from the initial reset must
      // remain; with three levels, a stray copy would show up as 2.
      EXPECT_EQ(info.referenceLevel, c.generalizedLogit ? c.levels - 1 : 0);
      // The reverse holds here: the order is set only for cumulative models, for example 3 for
      // four levels, and stays 0 for generalized logits.
      EXPECT_EQ(info.workMatrixOrder, c.generalizedLogit ? 0 : c.levels - 1);
    }
    // Value-initialization matters: members that no installer sets must compare equal to those
    // chooseFamily left untouched.
    FamilyOps expected{};
    installDistributionOps(c.distributionOps, &expected);
    installLinkOps(c.linkOps, &expected);
    const FamilyOps& ops = selection.ops;
    // Each operation is compared separately, so a member added to FamilyOps is covered only once
    // it has a line of its own here.
    EXPECT_EQ(ops.negLogLik, expected.negLogLik);
    EXPECT_EQ(ops.pearsonTerm, expected.pearsonTerm);
    EXPECT_EQ(ops.devianceTerm, expected.devianceTerm);
    EXPECT_EQ(ops.dNegLogLikDMu, expected.dNegLogLikDMu);
    EXPECT_EQ(ops.d2NegLogLikDMu2, expected.d2NegLogLikDMu2);
    EXPECT_EQ(ops.dNegLogLikDScale, expected.dNegLogLikDScale);
    EXPECT_EQ(ops.d2NegLogLikDScale2, expected.d2NegLogLikDScale2);
    EXPECT_EQ(ops.d2NegLogLikDMuDScale, expected.d2NegLogLikDMuDScale);
    EXPECT_EQ(ops.linkFn, expected.linkFn);
    EXPECT_EQ(ops.invLinkFn, expected.invLinkFn);
    EXPECT_EQ(ops.dMuDEta, expected.dMuDEta);
    EXPECT_EQ(ops.d2MuDEta2, expected.d2MuDEta2);
    EXPECT_EQ(ops.logLikKernel, expected.logLikKernel);
  }
}

TEST(ChooseFamily, InstalledOperationsBehaveAsTheirFamily) {
  FamilySelection selection{};
  // Link 0 makes this depend on the default lookup as well: the log operations are installed only
  // if traitsOf supplies the link for Poisson.
  chooseFamily({/*distribution=*/1, /*link=*/0, false, 0, 0, kDesignColumns}, &selection);
  // Poisson with the log link: mu = e^eta, negLogLik = mu - y ln mu for unit weight.
  ObsEval obs{};
  obs.mu = selection.ops.invLinkFn(0.5);
  obs.y = 2.0;
  // Scale and both weights are set to 1 so that they drop out of the expected value.
  obs.scale = 1.0;
  obs.invWeight = 1.0;
  obs.weight = 1.0;
  // Neighbouring doubles between 1 and 2 lie about 2.2e-16 apart, so the tolerance allows an error
  // of one step but not two.
  EXPECT_NEAR(obs.mu, 1.6487212707001282, 4e-16);  // mp.exp(0.5)
  // Uses eta = 0.5 in place of ln mu, giving about 1.6487 - 1 = 0.6487. The expected value has no
  // ln y! term, so adding that constant to the operation would fail here.
  EXPECT_NEAR(selection.ops.negLogLik(&obs), obs.mu - 2.0 * 0.5, 4e-16);
}

TEST(CumulativeWorkMatrix, OnesOnAndBelowTheDiagonal) {
  // Left uninitialized on purpose of the check: the function has to write all 3 * 3 entries,
  // including the zeros.
  double matrix[9];
  fillCumulativeWorkMatrix(3, matrix);
  // Listed row by row. Swapping rows and columns would give 1 1 1 0 1 1 0 0 1 and fail at index 1.
  const double expected[9] = {1, 0, 0, 1, 1, 0, 1, 1, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(matrix[i], expected[i]) << i;
}

TEST(LinkCodeUsable, RefusesCodesWithoutOperations) {
  struct Case {
    int32_t link;
    // Affects the result only for link 10; the other codes are decided by their range alone.
    int32_t distribution;
    int32_t levels;
    bool usable;
  };
  // The rows sit on the edges of the accepted codes: 0 and 8 pass, -1 and 9 fail, and 11 lies just
  // past the generalized logit. For link 10, a binary distribution fails with two levels and
  // passes with four, which isolates the level count condition.
  const std::vector<Case> cases = {
      {0, 1, 0, true},
      {1, 0, 0, true},
      {8, 4, 0, true},
      {9, 1, 0, false},
      {11, 1, 0, false},
      {-1, 1, 0, false},
      {10, 1, 0, false},
      {10, 2, 2, false},
      {10, 10, 3, true},
      {10, 2, 4, true},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the codes themselves identify a failing one.
    SCOPED_TRACE(testing::Message() << "link " << c.link << " distribution " << c.distribution);
    EXPECT_EQ(linkCodeUsable(c.link, c.distribution, c.levels), c.usable);
  }
}

}  // namespace
}  // namespace clustfit::families
