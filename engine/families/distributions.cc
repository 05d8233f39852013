// Distribution operations, one group per family. Notation: w weight, iw = 1/w, s scale,
// y response, mu mean. Each negLogLik stores the quotients and logarithms its derivatives need
// (work1..work5); the derivatives read them and never recompute them.
#include "engine/families/distributions.h"

#include <cmath>

#include "engine/families/special_functions.h"
#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

constexpr double kOverflowRoot = 1.3407807929943e154;  // sqrt(DBL_MAX)
constexpr double kUnderflowRoot = 1.491668147e-154;    // sqrt(DBL_MIN)
// Also the smallest mean that the inverse Gaussian and negative binomial deviances turn away.
// kLogEpsilonFloor is its logarithm, so the two must change together or binomialKernel would jump
// at the threshold.
constexpr double kEpsilon = 1.110223024625157e-16;
constexpr double kSmallestLogArgument = 2.812644285236322e-102;
constexpr double kLogEpsilonFloor = -36.7368005696771;  // ln 2^-53
// Compared with the weighted dispersion k' = s iw, whereas kNegBinDevianceLimit is compared with
// the plain |k|. At scale 5e-7 and weight 1 the likelihood therefore uses its exact form and the
// deviance its Poisson form.
constexpr double kNegBinPoissonLimit = 1e-8;
constexpr double kNegBinDevianceLimit = 1e-6;

// Normal (code 0): scale s is the variance of a unit-weight observation.
// work1 v = s iw, work2 r = mu - y, work3 r^2, work4 1/v, work5 r^2/v.
double normalNegLogLik(ObsEval* o) {
  o->work1 = o->scale * o->invWeight;
  o->work2 = o->mu - o->y;
  o->work3 = o->work2 * o->work2;
  o->work4 = 1.0 / o->work1;
  o->work5 = o->work3 / o->work1;
  // Leaves out the constant 0.5 ln(2 pi). With y = 1.3, mu = 0.7, s = 2.5 and w = 1.7, v is 1.4706
  // and r^2/v is 0.2448, giving 0.5 (0.3857 + 0.2448) = 0.3152.
  return 0.5 * (std::log(o->work1) + o->work5);
}
double normalDMu(ObsEval* o) { return o->work2 * o->work4; }
double normalD2Mu2(ObsEval* o) { return o->work4; }
// Since v = s iw, each differentiation in s brings out one factor iw: one here and in the mixed
// derivative, two in the second derivative.
double normalDScale(ObsEval* o) { return 0.5 * (1.0 - o->work5) * o->invWeight * o->work4; }
double normalD2Scale2(ObsEval* o) {
  return (o->work5 - 0.5) * (o->work4 * o->work4) * (o->invWeight * o->invWeight);
}
double normalD2MuDScale(ObsEval* o) { return -o->work2 * (o->work4 * o->work4) * o->invWeight; }
double normalPearson(ObsEval* o) {
  // Takes the residual afresh instead of reading work2, so this term, like the other Pearson and
  // deviance terms, needs no earlier negLogLik call.
  const double r = o->y - o->mu;
  return o->weight * r * r;
}
double normalDeviance(ObsEval* o) {
  const double r = o->y - o->mu;
  // The scale is not part of the value and only gates it. The residual is bounded before it is
  // squared, because the square could overflow.
  if (o->scale <= 0.0 || std::fabs(r) >= kOverflowRoot) return missingValue();
  return o->weight * r * r;
}
double normalKernel(double y, double mu, double /*k*/) {
  const double r = y - mu;
  return -0.5 * r * r;
}

// Poisson (code 1): work1 w.
double poissonNegLogLik(ObsEval* o) {
  o->work1 = 1.0 / o->invWeight;
  if (o->mu <= 0.0 || o->y < 0.0) return missingValue();
  // Omits ln y!, which depends on the data alone and so does not affect the derivatives in mu.
  return (o->mu - o->y * std::log(o->mu)) * o->work1;
}
double poissonDMu(ObsEval* o) { return (1.0 - o->y / o->mu) * o->work1; }
double poissonD2Mu2(ObsEval* o) { return o->work1 * o->y / (o->mu * o->mu); }
double poissonPearson(ObsEval* o) {
  const double r = o->y - o->mu;
  return o->weight * r * r / o->mu;
}
double poissonDeviance(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  if (o->scale <= 0.0 || mu <= 0.0 || y < 0.0) return missingValue();
  // The general formula would evaluate 0 * ln 0, which is NaN. The limit of y ln y is 0, which
  // leaves 2 w mu.
  if (y == 0.0) return 2.0 * o->weight * mu;
  return 2.0 * o->weight * (y * (std::log(y) - std::log(mu)) - y + mu);
}
double poissonKernel(double y, double mu, double /*k*/) {
  if (!(mu > 0.0)) return missingValue();
  return y * std::log(mu) - mu;
}

// Binary and binomial (codes 2 and 3): work1 w. Only y = 0 against y != 0 matters to the
// likelihood operations.
double binomialNegLogLik(ObsEval* o) {
  o->work1 = 1.0 / o->invWeight;
  // Written as a negated range so that a NaN mean fails it too.
  if (!(o->mu > 0.0 && o->mu < 1.0)) return missingValue();
  const double p = o->y == 0.0 ? 1.0 - o->mu : o->mu;
  return -o->work1 * std::log(p);
}
double binomialDMu(ObsEval* o) {
  return o->work1 * (o->y != 0.0 ? -1.0 / o->mu : 1.0 / (1.0 - o->mu));
}
double binomialD2Mu2(ObsEval* o) {
  const double complement = 1.0 - o->mu;
  return o->work1 * (o->y != 0.0 ? 1.0 / (o->mu * o->mu) : 1.0 / (complement * complement));
}
double binomialPearson(ObsEval* o) {
  const double r = o->y - o->mu;
  return o->weight * r * r / (o->mu * (1.0 - o->mu));
}
double binomialDeviance(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  const double w = o->weight;
  // y is a proportion here, so m y is the number of events. A trials value of zero or less counts
  // as one trial.
  const double m = o->trials > 0.0 ? o->trials : 1.0;
  if (o->scale <= 0.0 || y < 0.0 || y > 1.0 || mu < 0.0 || mu > 1.0) return missingValue();
  // Refuses a mean of exactly 1 for positive y, even for y = 1. With y = 0, a mean of 0 passes and
  // yields 0, while a mean of 1 is caught by the muc check below.
  if ((mu == 0.0 || mu == 1.0) && y > 0.0) return missingValue();
  double events = 0.0;
  if (y != 0.0) {
    if (mu < kSmallestLogArgument) return missingValue();
    events = 2.0 * w * m * y * std::log(y / mu);
  }
  const double yc = 1.0 - y;
  const double muc = 1.0 - mu;
  double nonEvents = 0.0;
  if (yc != 0.0) {
    if (muc < kSmallestLogArgument) return missingValue();
    nonEvents = 2.0 * w * m * yc * std::log(yc / muc);
  }
  // Either part may be negative on its own. For y = 0.3, mu = 0.45, w = 1.2 and 10 trials they are
  // 7.2 ln(0.3/0.45) = -2.919 and 16.8 ln(0.7/0.55) = 4.052, which add up to 1.132.
  return events + nonEvents;
}
double binomialKernel(double y, double mu, double /*k*/) {
  // The floor keeps the kernel finite at means of 0 and 1, where binomialNegLogLik gives the
  // missing value. Here y acts as a proportion that splits between both logarithms.
  const double logMu = mu > kEpsilon ? std::log(mu) : kLogEpsilonFloor;
  const double complement = 1.0 - mu;
  const double logComplement = complement > kEpsilon ? std::log(complement) : kLogEpsilonFloor;
  return y * logMu + (1.0 - y) * logComplement;
}

// Gamma (code 4): scale is the shape nu of a unit-weight observation.
// work1 nu = s / iw, work2 q = y / mu.
double gammaNegLogLik(ObsEval* o) {
  // Returns before any work value is stored, so the derivatives may be called only after a result
  // that is not missing.
  if (o->y <= 0.0) return missingValue();
  o->work1 = o->scale / o->invWeight;
  o->work2 = o->y / o->mu;
  const double z = o->work2 * o->work1;
  // z = nu y / mu with y positive, so this rejects a zero scale and also a mean and scale of
  // opposite sign.
  if (z <= 0.0) return missingValue();
  return z + logGamma(o->work1) - o->work1 * std::log(z);
}
double gammaDMu(ObsEval* o) { return (1.0 - o->work2) * o->work1 / o->mu; }
double gammaD2Mu2(ObsEval* o) {
  const double inverse = 1.0 / o->mu;
  return o->work1 * (inverse * inverse) * (2.0 * o->y * inverse - 1.0);
}
double gammaDScale(ObsEval* o) {
  const double nu = o->work1;
  const double q = o->work2;
  // The bracket is the derivative in nu of nu q + lnGamma(nu) - nu ln(nu q). Because nu = s / iw,
  // the step to s divides by iw, where the variance-like scales multiply by it.
  return (q - 1.0 + digamma(nu, nullptr) - std::log(nu * q)) / o->invWeight;
}
double gammaD2Scale2(ObsEval* o) {
  const double nu = o->work1;
  return (trigamma(nu, nullptr) - 1.0 / nu) / (o->invWeight * o->invWeight);
}
double gammaD2MuDScale(ObsEval* o) { return (1.0 - o->work2) / (o->mu * o->invWeight); }
double gammaPearson(ObsEval* o) {
  const double r = (o->y - o->mu) / o->mu;
  return o->weight * r * r;
}
double gammaDeviance(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  if (o->scale <= 0.0 || y <= 0.0 || mu <= kUnderflowRoot || mu >= kOverflowRoot ||
      y >= kOverflowRoot || 1.0 / mu >= kOverflowRoot) {
    return missingValue();
  }
  // Zero at y = mu. With y = 2.2, mu = 1.6 and w = 0.8 it is 1.6 (0.375 - ln 1.375) = 0.0905.
  return 2.0 * o->weight * ((y - mu) / mu - std::log(y / mu));
}
double gammaKernel(double y, double mu, double /*k*/) {
  if (!(mu > 0.0)) return missingValue();
  return -(y / mu + std::log(mu));
}

// Inverse Gaussian (code 5): scale is sigma^2 of a unit-weight observation.
// work1 v = s iw, work2 u = (y - mu)/mu, work3 1/mu^2, work4 y v.
double inverseGaussianNegLogLik(ObsEval* o) {
  if (o->y <= 0.0 || o->mu <= 0.0) return missingValue();
  o->work2 = (o->y - o->mu) / o->mu;
  o->work3 = 1.0 / (o->mu * o->mu);
  o->work1 = o->scale * o->invWeight;
  o->work4 = o->y * o->work1;
  // Omits 0.5 ln(2 pi y^3). With y = 3, mu = 2, s = 1.5 and w = 1, u is 0.5 and y v is 4.5, giving
  // 0.5 (0.4055 + 0.0556) = 0.2305.
  return 0.5 * (std::log(o->work1) + o->work2 * o->work2 / o->work4);
}
double inverseGaussianDMu(ObsEval* o) { return -o->work3 * o->work2 / o->work1; }
double inverseGaussianD2Mu2(ObsEval* o) {
  // Negative once y falls below two thirds of mu, so the negative log-likelihood is not convex in
  // the mean everywhere.
  return o->work3 * o->work3 * (3.0 * o->y - 2.0 * o->mu) / o->work1;
}
double inverseGaussianDScale(ObsEval* o) {
  return 0.5 * o->invWeight * (1.0 / o->work1 - o->work2 * o->work2 / (o->work4 * o->work1));
}
double inverseGaussianD2Scale2(ObsEval* o) {
  const double v2 = o->work1 * o->work1;
  return (o->invWeight * o->invWeight) * (o->work2 * o->work2 / (o->work4 * v2) - 1.0 / (2.0 * v2));
}
double inverseGaussianD2MuDScale(ObsEval* o) {
  return o->work2 * o->work3 * o->invWeight / (o->work1 * o->work1);
}
double inverseGaussianPearson(ObsEval* o) {
  const double r = (o->y - o->mu) / o->mu;
  // r is already divided by mu, so this is w (y - mu)^2 / mu^3.
  return o->weight * r * r / o->mu;
}
double inverseGaussianDeviance(ObsEval* o) {
  if (o->scale <= 0.0 || o->y <= 0.0 || o->mu <= kEpsilon) return missingValue();
  const double r = (o->y - o->mu) / o->mu;
  return o->weight * r * r / o->y;
}
double inverseGaussianKernel(double y, double mu, double /*k*/) {
  return (mu - 0.5 * y) / (mu * mu);
}

// Negative binomial (code 6): scale is the dispersion k of a unit-weight observation.
// work1 k' = s iw, work2 c = mu k', work3 d = 1 + c, work4 ln d, work5 (by the scale
// derivative) r^2 (psi(y + r) - psi(r)) with r = 1/k'. At k' <= 1e-8 the likelihood and its
// scale derivatives take their Poisson limits, where r would make lnGamma cancel to nothing.
double negBinNegLogLik(ObsEval* o) {
  o->work1 = o->scale * o->invWeight;
  o->work2 = o->mu * o->work1;
  o->work3 = 1.0 + o->work2;
  // With a positive mean, a negative c means a negative dispersion. A dispersion of zero passes
  // and takes the Poisson branch.
  if (o->work2 < 0.0 || o->y < 0.0 || o->mu <= 0.0 || o->work3 <= 0.0) return missingValue();
  o->work4 = std::log(o->work3);
  if (o->work1 > kNegBinPoissonLimit) {
    const double r = 1.0 / o->work1;
    return logGamma(r) - logGamma(o->y + r) - o->y * std::log(o->work2) + (o->y + r) * o->work4;
  }
  // The weight is absent because it acts only through k', which is taken as zero here.
  return o->mu - o->y * std::log(o->mu);
}
// Becomes 1 - y/mu at k' = 0 without dividing by k', so neither this nor the other two derivatives
// that involve the mean need a Poisson branch.
double negBinDMu(ObsEval* o) { return (o->mu - o->y) / (o->mu * o->work3); }
double negBinD2Mu2(ObsEval* o) {
  return o->y / (o->mu * o->mu) - o->work1 * (o->work1 * o->y + 1.0) / (o->work3 * o->work3);
}
double negBinDScale(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  if (o->work1 <= kNegBinPoissonLimit) {
    const double r = y - mu;
    // For y = 3, mu = 2.2 and weight 1 this is -0.5 (0.64 - 3) = 1.18.
    return -0.5 * (r * r - y) * o->invWeight;
  }
  const double r = 1.0 / o->work1;
  const double difference = digammaDiff(y + r, r, nullptr);
  // Kept for negBinD2Scale2, which must run after this function on the same record. The Poisson
  // branch above leaves work5 alone, and the second derivative does not read it there because it
  // tests the same threshold.
  o->work5 = difference * (r * r);
  return (-(y - mu) / (o->work1 * o->work3) - (r * r) * o->work4 + o->work5) * o->invWeight;
}
double negBinD2Scale2(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  const double iw2 = o->invWeight * o->invWeight;
  if (o->work1 <= kNegBinPoissonLimit) {
    return -((3.0 * y - 1.0) * y / 6.0 + (mu * mu * mu - y * y * y) / 3.0 + (y - mu) * (mu * mu)) *
           iw2;
  }
  const double r = 1.0 / o->work1;
  const double r2 = r * r;
  const double d2 = o->work3 * o->work3;
  // With dr/dk' = -r^2, differentiating the r^2 factors yields the terms in 2 ln d and 2 work5,
  // and differentiating the digamma difference yields the trigamma pair.
  return r2 *
         (2.0 * o->work4 / o->work1 - 2.0 * o->work1 * o->work5 +
          (y - mu) * (1.0 + 2.0 * o->work1 * mu) / d2 - mu / o->work3 +
          r2 * (trigamma(r, nullptr) - trigamma(r + y, nullptr))) *
         iw2;
}
double negBinD2MuDScale(ObsEval* o) {
  return (o->y - o->mu) / (o->work3 * o->work3) * o->invWeight;
}
// The weight enters through the dispersion k / w, not as a factor.
double negBinPearson(ObsEval* o) {
  const double r = o->y - o->mu;
  return r * r / (o->mu * (o->scale * o->mu / o->weight + 1.0));
}
double negBinDeviance(ObsEval* o) {
  const double y = o->y;
  const double mu = o->mu;
  if (mu <= kEpsilon) return missingValue();
  const double a = y != 0.0 ? y * std::log(y / mu) : 0.0;
  // As k tends to 0, h = w / k grows without bound and the logarithm of (y + h)/(mu + h) loses its
  // digits. The Poisson form carries no weight, since the weight acts only through k / w.
  if (std::fabs(o->scale) < kNegBinDevianceLimit) return 2.0 * (a - y + mu);
  const double h = o->weight / o->scale;
  return 2.0 * (a - (y + h) * std::log((y + h) / (mu + h)));
}
double negBinKernel(double y, double mu, double k) {
  if (mu <= 0.0) return missingValue();
  if (std::fabs(k) < kNegBinDevianceLimit) return y * std::log(mu) - mu;
  const double d = 1.0 / (k * mu + 1.0);
  const double ratio = k * mu * d;
  // A negative k can fail on either side: at mu = 1, k = -0.5 gives d = 2 and ratio = -1, while k
  // = -2 gives d = -1 and ratio = 2. Both are therefore checked before the logarithms.
  if (!(ratio > 0.0 && d > 0.0)) return missingValue();
  return y * std::log(ratio) + std::log(d) / k + logGamma(y + 1.0 / k) - logGamma(1.0 / k);
}

// Eight of the nine operations share one type, so swapped arguments still compile. Callers must
// keep this order.
void setDistribution(FamilyOps* ops,
                     RecordOperation negLogLik,
                     RecordOperation pearson,
                     RecordOperation deviance,
                     RecordOperation dMu,
                     RecordOperation d2Mu2,
                     RecordOperation dScale,
                     RecordOperation d2Scale2,
                     RecordOperation d2MuDScale,
                     LogLikKernelOperation kernel) {
  ops->negLogLik = negLogLik;
  ops->pearsonTerm = pearson;
  ops->devianceTerm = deviance;
  ops->dNegLogLikDMu = dMu;
  ops->d2NegLogLikDMu2 = d2Mu2;
  ops->dNegLogLikDScale = dScale;
  ops->d2NegLogLikDScale2 = d2Scale2;
  ops->d2NegLogLikDMuDScale = d2MuDScale;
  ops->logLikKernel = kernel;
}

}  // namespace

// Every branch writes all nine entries, so a reused ops keeps nothing from an earlier
// distribution. The link entries are not touched.
bool installDistributionOps(DistributionCode distribution, FamilyOps* ops) {
  switch (distribution) {
    case DistributionCode::kNormal:
      setDistribution(ops,
                      normalNegLogLik,
                      normalPearson,
                      normalDeviance,
                      normalDMu,
                      normalD2Mu2,
                      normalDScale,
                      normalD2Scale2,
                      normalD2MuDScale,
                      normalKernel);
      return true;
    case DistributionCode::kPoisson:
      setDistribution(ops,
                      poissonNegLogLik,
                      poissonPearson,
                      poissonDeviance,
                      poissonDMu,
                      poissonD2Mu2,
                      nullptr,
                      nullptr,
                      nullptr,
                      poissonKernel);
      return true;
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      setDistribution(ops,
                      binomialNegLogLik,
                      binomialPearson,
                      binomialDeviance,
                      binomialDMu,
                      binomialD2Mu2,
                      nullptr,
                      nullptr,
                      nullptr,
                      binomialKernel);
      return true;
    case DistributionCode::kGamma:
      setDistribution(ops,
                      gammaNegLogLik,
                      gammaPearson,
                      gammaDeviance,
                      gammaDMu,
                      gammaD2Mu2,
                      gammaDScale,
                      gammaD2Scale2,
                      gammaD2MuDScale,
                      gammaKernel);
      return true;
    case DistributionCode::kInverseGaussian:
      setDistribution(ops,
                      inverseGaussianNegLogLik,
                      inverseGaussianPearson,
                      inverseGaussianDeviance,
                      inverseGaussianDMu,
                      inverseGaussianD2Mu2,
                      inverseGaussianDScale,
                      inverseGaussianD2Scale2,
                      inverseGaussianD2MuDScale,
                      inverseGaussianKernel);
      return true;
    case DistributionCode::kNegativeBinomial:
      setDistribution(ops,
                      negBinNegLogLik,
                      negBinPearson,
                      negBinDeviance,
                      negBinDMu,
                      negBinD2Mu2,
                      negBinDScale,
                      negBinD2Scale2,
                      negBinD2MuDScale,
                      negBinKernel);
      return true;
    // Code 10 also ends here although distributionHasFamily accepts it, so having a family does
    // not mean that these entries are set.
    default:
      setDistribution(
          ops, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      return false;
  }
}

// Differentiates V = 1, mu, mu (1 - mu), mu^2, mu^3 and mu + k mu^2, in branch order. Only the
// last one uses k.
double varianceDerivative(DistributionCode distribution, double mu, double k) {
  switch (distribution) {
    case DistributionCode::kNormal:
      return 0.0;
    case DistributionCode::kPoisson:
      return 1.0;
    case DistributionCode::kBinary:
    case DistributionCode::kBinomial:
      return 1.0 - 2.0 * mu;
    case DistributionCode::kGamma:
      return 2.0 * mu;
    case DistributionCode::kInverseGaussian:
      return 3.0 * mu * mu;
    case DistributionCode::kNegativeBinomial:
      return 1.0 + 2.0 * k * mu;
    default:
      return missingValue();
  }
}

bool distributionHasFamily(int32_t distribution) {
  return (distribution >= 0 && distribution <= 6) || distribution == 10;
}

}  // namespace clustfit::families
