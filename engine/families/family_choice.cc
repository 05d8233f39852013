// Family and link choice. The steps run in a fixed order that matters: the scale count is
// settled from the requested distribution before the level count may turn the model into a
// multinomial, and the link is defaulted before the canonical test.
#include "engine/families/family_choice.h"

#include "engine/families/distributions.h"
#include "engine/families/links.h"

namespace clustfit::families {
namespace {

// Turns a request into one FamilySelection. chooseFamily looks the distribution up in traitsOf,
// installs the operations, then rewrites its local distribution and link codes as the level count
// demands and derives the parameter counts from the result. Since those locals change on the way,
// a step sees whatever the earlier steps left in them. linkCodeUsable is a separate check that
// chooseFamily does not call, and fillCumulativeWorkMatrix fills a matrix of the order
// chooseFamily records.
struct FamilyTraits {
  LinkCode defaultLink;
  LinkCode canonicalLink;  // kDefault: no link is canonical for the family
  bool hasScale;
};

bool traitsOf(int32_t distribution, FamilyTraits* traits) {
  switch (static_cast<DistributionCode>(distribution)) {
    case DistributionCode::kNormal:
      *traits = {LinkCode::kIdentity, LinkCode::kIdentity, true};
      return true;
    case DistributionCode::kPoisson:
      *traits = {LinkCode::kLog, LinkCode::kLog, false};
      return true;
    // Sharing one set of traits keeps the scale and canonical flags valid when two levels later
    // turn binary into binomial.
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      *traits = {LinkCode::kLogit, LinkCode::kLogit, false};
      return true;
    case DistributionCode::kGamma:
      *traits = {LinkCode::kReciprocal, LinkCode::kReciprocal, true};
      return true;
    case DistributionCode::kInverseGaussian:
      *traits = {LinkCode::kPowerMinusTwo, LinkCode::kDefault, true};
      return true;
    case DistributionCode::kNegativeBinomial:
      *traits = {LinkCode::kLog, LinkCode::kDefault, true};
      return true;
    case DistributionCode::kMultinomial:
      *traits = {LinkCode::kGeneralizedLogit, LinkCode::kDefault, false};
      return true;
    default:
      return false;
  }
}

bool isCumulativeLink(int32_t link) {
  const auto code = static_cast<LinkCode>(link);
  return code == LinkCode::kLogit || code == LinkCode::kProbit ||
         code == LinkCode::kComplementaryLogLog || code == LinkCode::kLogLog;
}

}  // namespace

void chooseFamily(const FamilyRequest& request, FamilySelection* selection) {
  *selection = FamilySelection{};
  int32_t distribution = request.distribution;
  int32_t link = request.link;
  selection->hasScale = false;

  FamilyTraits traits{};
  if (traitsOf(distribution, &traits)) {
    selection->hasScale = traits.hasScale;
    // With no link requested, a multinomial distribution gets the generalized logit here and takes
    // that branch below, while a binary one with four levels gets logit and becomes cumulative.
    if (link == static_cast<int32_t>(LinkCode::kDefault))
      link = static_cast<int32_t>(traits.defaultLink);
    // Judged before a cumulative model may replace the link: Poisson with three levels and the
    // default log link stays canonical although logit is recorded.
    selection->canonicalLink = traits.canonicalLink != LinkCode::kDefault &&
                               link == static_cast<int32_t>(traits.canonicalLink);
  }
  installDistributionOps(static_cast<DistributionCode>(distribution), &selection->ops);
  installLinkOps(static_cast<LinkCode>(link), &selection->ops);
  selection->freeScaleCount = selection->hasScale && !request.fixedScale ? 1 : 0;

  const int32_t levels = request.levelCount;
  bool multinomial = distribution == static_cast<int32_t>(DistributionCode::kMultinomial);
  if (levels >= 3) {
    distribution = static_cast<int32_t>(DistributionCode::kMultinomial);
    multinomial = true;
  } else if (levels == 2 && distribution == static_cast<int32_t>(DistributionCode::kBinary)) {
    distribution = static_cast<int32_t>(DistributionCode::kBinomial);
    multinomial = false;
  }

  int32_t meanParameters = request.designColumns;
  if (multinomial) {
    MultinomialInfo& info = selection->multinomialInfo;
    info.levelCount = levels;
    if (link == static_cast<int32_t>(LinkCode::kGeneralizedLogit)) {
      info.generalizedLogit = true;
      info.referenceLevel = request.referenceLevel;
      meanParameters = (levels - 1) * request.designColumns;
    } else {
      info.workMatrixOrder = levels - 1;
      // One intercept for each of the L-1 level boundaries plus the p-1 other columns: L = 4 and p
      // = 3 give 5, against 9 for generalized logits.
      meanParameters = levels - 2 + request.designColumns;
      // Changes only the recorded code; the link operations installed above remain, so identity
      // keeps its own.
      if (!isCumulativeLink(link)) link = static_cast<int32_t>(LinkCode::kLogit);
    }
  }
  selection->distribution = static_cast<DistributionCode>(distribution);
  selection->link = static_cast<LinkCode>(link);
  selection->multinomial = multinomial;
  selection->meanParameterCount = meanParameters;
  selection->initialParameterCount = meanParameters + selection->freeScaleCount;
}

void fillCumulativeWorkMatrix(int32_t order, double* matrix) {
  for (int32_t i = 0; i < order; ++i) {
    for (int32_t j = 0; j < order; ++j) matrix[i * order + j] = j <= i ? 1.0 : 0.0;
  }
}

bool linkCodeUsable(int32_t link, int32_t distribution, int32_t levelCount) {
  if (link >= 0 && link <= 8) return true;
  if (link == static_cast<int32_t>(LinkCode::kGeneralizedLogit)) {
    // The threshold of 3 must match the level switch in chooseFamily.
    return distribution == static_cast<int32_t>(DistributionCode::kMultinomial) || levelCount >= 3;
  }
  return false;
}

}  // namespace clustfit::families
