// The inline link operations of the row passes against the installed FamilyOps they stand in
// for, bit for bit, on a sweep of linear predictors and means that crosses every threshold of
// the guarded exponential; and which links get an inline kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/families/links.h"
#include "engine/workers/link_kinds_internal.h"

namespace clustfit::workers {
namespace {

uint64_t bitsOf(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Linear predictors: a grid over [-800, 800], a few ulps around the exponential's thresholds
// and zero, and tiny magnitudes.
std::vector<double> etaSweep() {
  std::vector<double> etas;
  for (double eta = -800.0; eta <= 800.0; eta += 0.0625) etas.push_back(eta);
  for (double centre :
       {kLinkExpLimit, -kLinkExpLimit, kLinkExpUnderflow, -kLinkExpUnderflow, 0.0}) {
    double eta = centre;
    for (int step = 0; step < 8; ++step) eta = std::nextafter(eta, -HUGE_VAL);
    for (int step = 0; step < 17; ++step, eta = std::nextafter(eta, HUGE_VAL)) etas.push_back(eta);
  }
  for (double eta = 1e-300; eta < 1.0; eta *= 3.7) {
    etas.push_back(eta);
    etas.push_back(-eta);
  }
  return etas;
}

// Means: (0, 1) densely, then up to 1e300.
std::vector<double> muSweep() {
  std::vector<double> mus;
  for (double mu = 1e-300; mu < 1e300; mu *= 1.7) mus.push_back(mu);
  for (double mu = 0.0; mu <= 1.0; mu += 1.0 / 1024) mus.push_back(mu);
  return mus;
}

template <LinkKind Kind>
void expectSameAsInstalled(families::LinkCode code) {
  families::FamilyOps ops{};
  ASSERT_TRUE(families::installLinkOps(code, &ops));
  int64_t differing = 0;
  for (double eta : etaSweep()) {
    if (bitsOf(Link<Kind>::inverse(ops, eta)) != bitsOf(ops.invLinkFn(eta)) && differing++ < 5) {
      ADD_FAILURE() << "inverse at eta = " << eta;
    }
  }
  for (double mu : muSweep()) {
    if (bitsOf(Link<Kind>::dMuDEta(ops, mu)) != bitsOf(ops.dMuDEta(mu)) && differing++ < 5) {
      ADD_FAILURE() << "dMuDEta at mu = " << mu;
    }
    if (bitsOf(Link<Kind>::d2MuDEta2(ops, mu)) != bitsOf(ops.d2MuDEta2(mu)) && differing++ < 5) {
      ADD_FAILURE() << "d2MuDEta2 at mu = " << mu;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(LinkKinds, InlineLinksGiveTheInstalledOperationsBits) {
  {
    SCOPED_TRACE("identity");
    expectSameAsInstalled<LinkKind::kIdentity>(families::LinkCode::kIdentity);
  }
  {
    SCOPED_TRACE("log");
    expectSameAsInstalled<LinkKind::kLog>(families::LinkCode::kLog);
  }
  {
    SCOPED_TRACE("logit");
    expectSameAsInstalled<LinkKind::kLogit>(families::LinkCode::kLogit);
  }
}

TEST(LinkKinds, OtherLinksAndMultinomialModelsUseTheInstalledOperations) {
  struct Case {
    families::LinkCode link;
    bool multinomial;
    LinkKind expected;
  };
  const Case cases[] = {
      {families::LinkCode::kIdentity, false, LinkKind::kIdentity},
      {families::LinkCode::kLog, false, LinkKind::kLog},
      {families::LinkCode::kLogit, false, LinkKind::kLogit},
      {families::LinkCode::kProbit, false, LinkKind::kInstalled},
      {families::LinkCode::kComplementaryLogLog, false, LinkKind::kInstalled},
      {families::LinkCode::kReciprocal, false, LinkKind::kInstalled},
      {families::LinkCode::kLogit, true, LinkKind::kInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.link) * 10 + (c.multinomial ? 1 : 0));
    estimation::ModelSpec spec{};
    spec.link = c.link;
    spec.multinomial = c.multinomial;
    EXPECT_EQ(linkKindOf(spec), c.expected);
  }
}

}  // namespace
}  // namespace clustfit::workers
