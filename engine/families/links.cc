// Link operations. Logarithms near 0 continue along their tangent at 1e-8 and exponentials are
// clamped, so that a mean at the edge of its range gives a finite predictor and the floating-
// point traps stay quiet; a value outside the link's domain gives the missing value.
#include "engine/families/links.h"

#include <cmath>

#include "engine/families/special_functions.h"
#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

// This bound lies just above ln of the smallest normal double (about 2.2e-308), so e^t at or above
// it is still a normal number. Smaller arguments get the limiting value instead of a subnormal.
constexpr double kExpUnderflow = -708.3964185;
constexpr double kExpLimit = 709.782712893384;
constexpr double kLogTailPoint = 1e-8;
constexpr double kLogOfTailPoint = -18.420680743952367;  // ln(1e-8)

double identityLink(double mu) { return mu; }
double identityInverse(double eta) { return eta; }
double identityDMuDEta(double /*mu*/) { return 1.0; }
double identityD2MuDEta2(double /*mu*/) { return 0.0; }

// The range test is a negated conjunction so that a NaN mu fails it too and gives the missing
// value.
double logitLink(double mu) {
  if (!(mu > 0.0 && mu < 1.0)) return missingValue();
  const double complement = 1.0 - mu;
  // The tangent for 1 - mu is written in mu so that 1 - mu is not rounded first.
  const double logComplement = complement > kLogTailPoint
                                   ? std::log(complement)
                                   : (0.99999999 - mu) / kLogTailPoint + kLogOfTailPoint;
  // extendedLog bounds the lower end as the tangent above bounds the upper one. For mu = 1 - 1e-9
  // the tangent gives -0.9 - 18.42 = -19.32, so the predictor is about 19.32 where the exact logit
  // is about 20.72.
  return extendedLog(mu) - logComplement;
}

// Both branches compute the same function, arranged so that expFn gets an argument <= 0 and cannot
// overflow. eta = 0 takes the second branch and gives 1 / 2.
double logitInverse(double eta) {
  if (eta > 0.0) {
    if (-eta < kExpUnderflow) return 1.0;
    const double e = expFn(-eta);
    return 1.0 / (1.0 + e);
  }
  if (eta < kExpUnderflow) return 0.0;
  const double e = expFn(eta);
  return e / (1.0 + e);
}

double logitDMuDEta(double mu) { return mu * (1.0 - mu); }
double logitD2MuDEta2(double mu) { return mu * (1.0 - mu) * (1.0 - 2.0 * mu); }

double probitLink(double mu) {
  // normalQuantile returns finite numbers for exactly 0 and 1, so the endpoints have to be turned
  // away here.
  if (!(mu > 0.0 && mu < 1.0)) return missingValue();
  return normalQuantile(mu);
}

double probitInverse(double eta) { return normalCdf(eta); }
// The slope is the normal density at eta, and eta is recovered from mu through the quantile.
double probitDMuDEta(double mu) { return normalDensity(normalQuantile(mu)); }

double probitD2MuDEta2(double mu) {
  const double z = normalQuantile(mu);
  const double density = normalDensity(z);
  // A missing density is handed on as it is instead of being multiplied by -z.
  if (isMissing(density)) return density;
  return -z * density;
}

double logLink(double mu) {
  // The condition keeps mu <= 0 away from extendedLog, whose tangent would give an ordinary finite
  // number there.
  if (mu > 0.0 && mu <= kLogTailPoint) return extendedLog(mu);
  return std::log(mu);
}

double logInverse(double eta) { return clampedExp(eta); }
double logDMuDEta(double mu) { return mu; }
double logD2MuDEta2(double mu) { return mu; }

double complementaryLogLogLink(double mu) {
  if (!(mu > 0.0 && mu < 1.0)) return missingValue();
  return std::log(-std::log(1.0 - mu));
}

double complementaryLogLogInverse(double eta) {
  // An eta above about 6.56 makes e exceed 708.396 and the mean exactly 1; an eta above about
  // 709.78 makes e itself missing, which has to be tested before e is used.
  const double e = clampedExp(eta);
  if (isMissing(e)) return e;
  if (-e < kExpUnderflow) return 1.0;
  return 1.0 - expFn(-e);
}

double complementaryLogLogDMuDEta(double mu) {
  const double complement = 1.0 - mu;
  // At mu = 1 the product below would be 0 times -infinity, a NaN; 0 is its limit.
  if (complement <= 0.0) return 0.0;
  return -complement * std::log(complement);
}

double complementaryLogLogD2MuDEta2(double mu) {
  const double complement = 1.0 - mu;
  if (complement <= 0.0) return 0.0;
  const double logComplement = std::log(complement);
  // With e = e^eta = -ln(1 - mu) this is e (1 - e) e^-e. At mu = 0.5 it gives 0.5 * 0.6931 *
  // 0.3069, about 0.106.
  return -complement * logComplement * (1.0 + logComplement);
}

double logLogLink(double mu) {
  if (!(mu > 0.0 && mu < 1.0)) return missingValue();
  return -std::log(-std::log(mu));
}

double logLogInverse(double eta) {
  // The mean is e^-e with e = e^-eta, so the sign of eta is turned round: here it is a very
  // negative eta that gives 0 and then, below about -709.78, the missing value.
  const double e = clampedExp(-eta);
  if (isMissing(e)) return e;
  if (-e < kExpUnderflow) return 0.0;
  return expFn(-e);
}

double logLogDMuDEta(double mu) {
  if (mu <= 0.0) return 0.0;
  return -mu * std::log(mu);
}

double logLogD2MuDEta2(double mu) {
  if (mu <= 0.0) return 0.0;
  const double logMu = std::log(mu);
  // Differentiating mu e with e = -ln(mu) gives mu e (e - 1), which is this product with both
  // signs absorbed.
  return mu * logMu * (1.0 + logMu);
}

// A NaN argument compares unequal to 0 and goes on to the division, which keeps it NaN.
double reciprocalLink(double mu) {
  if (mu == 0.0) return missingValue();
  return 1.0 / mu;
}

double reciprocalInverse(double eta) {
  if (eta == 0.0) return missingValue();
  return 1.0 / eta;
}

double reciprocalDMuDEta(double mu) { return -(mu * mu); }
double reciprocalD2MuDEta2(double mu) { return 2.0 * mu * mu * mu; }

double powerMinusTwoLink(double mu) {
  if (mu == 0.0) return missingValue();
  return 1.0 / (mu * mu);
}

double powerMinusTwoInverse(double eta) {
  // Zero, negative and NaN predictors all fail this test. The positive root is returned below, so
  // the inverse restores mu only for a positive mean.
  if (!(eta > 0.0)) return missingValue();
  return 1.0 / std::sqrt(eta);
}

// From mu = eta^(-1/2): the slope is -1/2 eta^(-3/2) = -mu^3 / 2, and the second derivative is 3/4
// eta^(-5/2) = 3/4 mu^5.
double powerMinusTwoDMuDEta(double mu) { return -0.5 * mu * mu * mu; }
double powerMinusTwoD2MuDEta2(double mu) { return 0.75 * mu * mu * mu * mu * mu; }

// The four pointers are replaced together so that a record cannot mix the functions of two links;
// its other fields are left alone.
void setLink(FamilyOps* ops,
             LinkOperation link,
             LinkOperation inverse,
             LinkOperation first,
             LinkOperation second) {
  ops->linkFn = link;
  ops->invLinkFn = inverse;
  ops->dMuDEta = first;
  ops->d2MuDEta2 = second;
}

}  // namespace

double clampedExp(double t) {
  if (t > kExpLimit) return missingValue();
  if (t < kExpUnderflow) return 0.0;
  return expFn(t);
}

double extendedLog(double x) {
  if (x > kLogTailPoint) return std::log(x);
  // The tangent has slope 1e8 and meets ln(x) at 1e-8. At x = 0 it gives -1 - 18.42 = -19.42, and
  // it goes on linearly for negative x, so callers test the domain themselves.
  return (x - kLogTailPoint) / kLogTailPoint + kLogOfTailPoint;
}

double normalDensity(double z) {
  // The exponent is never positive, so the overflow limit is out of reach here; |z| above about
  // 37.64 gives a density of 0.
  const double e = clampedExp(-(z * z) / 2.0);
  if (isMissing(e)) return e;
  return 0.3989422804014327 * e;
}

bool installLinkOps(LinkCode link, FamilyOps* ops) {
  switch (link) {
    case LinkCode::kIdentity:
      setLink(ops, identityLink, identityInverse, identityDMuDEta, identityD2MuDEta2);
      return true;
    case LinkCode::kLogit:
      setLink(ops, logitLink, logitInverse, logitDMuDEta, logitD2MuDEta2);
      return true;
    case LinkCode::kProbit:
      setLink(ops, probitLink, probitInverse, probitDMuDEta, probitD2MuDEta2);
      return true;
    case LinkCode::kLog:
      setLink(ops, logLink, logInverse, logDMuDEta, logD2MuDEta2);
      return true;
    case LinkCode::kComplementaryLogLog:
      setLink(ops,
              complementaryLogLogLink,
              complementaryLogLogInverse,
              complementaryLogLogDMuDEta,
              complementaryLogLogD2MuDEta2);
      return true;
    case LinkCode::kLogLog:
      setLink(ops, logLogLink, logLogInverse, logLogDMuDEta, logLogD2MuDEta2);
      return true;
    case LinkCode::kReciprocal:
      setLink(ops, reciprocalLink, reciprocalInverse, reciprocalDMuDEta, reciprocalD2MuDEta2);
      return true;
    case LinkCode::kPowerMinusTwo:
      setLink(ops,
              powerMinusTwoLink,
              powerMinusTwoInverse,
              powerMinusTwoDMuDEta,
              powerMinusTwoD2MuDEta2);
      return true;
    default:
      // Clearing the pointers keeps a reused record from holding on to an earlier link's
      // functions.
      setLink(ops, nullptr, nullptr, nullptr, nullptr);
      return false;
  }
}

}  // namespace clustfit::families
