// mu_jk = (F - sqrt(F^2 - 4 psi (psi - 1) mu_j mu_k)) / (2 (psi - 1)), the root of the Plackett
// equation psi = mu_jk K / ((mu_j - mu_jk)(mu_k - mu_jk)) that lies in the admissible range.
// Every guard is tested before the operation it protects: the floating-point traps are on.
#include "engine/workers/log_odds_ratio.h"

#include <cmath>

#include "engine/host/message_codes.h"

namespace clustfit::workers {
namespace {

constexpr double kLargestExponent = 709.782712893384;
constexpr double kLargestValue = 1.3407807929943e154;  // sqrt of the largest double
constexpr double kSmallestValue = 1.491668147e-154;    // sqrt of the smallest normal double
constexpr double kNearOne = 1.110223024625157e-13;
constexpr double kSmallestRatio = 1.110223024625157e-16;

double logistic(double t) {
  if (t < 0.0) {
    const double e = std::exp(t);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-t));
}

}  // namespace

int32_t jointSuccess(double muJ, double muK, double eta, PairProbability* out) {
  if (!(eta < kLargestExponent)) return kPairFailed;
  const double psi = std::exp(eta);
  if (!(psi < kLargestValue)) return kPairFailed;
  const double f = 1.0 + (psi - 1.0) * (muJ + muK);
  if (!(f < kLargestValue)) return kPairFailed;
  out->psi = psi;
  out->f = f;
  out->nearOne = std::fabs(psi - 1.0) <= kNearOne;
  if (out->nearOne) {
    out->root = 0.0;
    out->joint = psi * muJ * muK;
  } else {
    const double s2 = f * f - 4.0 * psi * (psi - 1.0) * muJ * muK;
    if (!(s2 > 0.0)) return kPairFailed;
    out->root = std::sqrt(s2);
    out->joint = (f - out->root) / (2.0 * (psi - 1.0));
  }
  out->k = 1.0 - muJ - muK + out->joint;
  if (std::fabs(out->k) < kSmallestValue) return CLUSTMSG_ERROR_LOGOR_ZERODENO;
  return 0;
}

double pairCorrelation(const PairProbability& pair, double muJ, double muK) {
  const double product = muJ * (1.0 - muJ) * muK * (1.0 - muK);
  if (!(product > kNearOne)) return 0.0;
  return (pair.joint - muJ * muK) / std::sqrt(product);
}

int32_t conditionalLogit(
    const PairProbability& pair, double muJ, double eta, double yK, ConditionalLogit* out) {
  out->delta = muJ - pair.joint;
  out->l = pair.k * out->delta;
  if (std::fabs(out->l) < kSmallestValue) return kPairFailed;
  const double ratio = out->delta / pair.k;
  out->m = ratio < kSmallestRatio ? 0.0 : logistic(std::log(ratio) + eta * yK);
  return 0;
}

void logitAlphaGradient(const PairProbability& pair,
                        const ConditionalLogit& logit,
                        double muJ,
                        double muK,
                        double yK,
                        const double* z,
                        int32_t q,
                        double* v) {
  const double psi = pair.psi;
  const double scale = (muK - 1.0) / logit.l;
  // Near psi = 1 the quotient below cancels; there d mu_jk / d eta = 1 / (1/p11 + 1/p10 +
  // 1/p01 + 1/p00), from differentiating log psi with the margins held (psi mu_j mu_k, the
  // value's own approximation there, differentiates to the wrong slope).
  const double nearOneSlope = pair.nearOne ? 1.0 / (1.0 / pair.joint + 1.0 / (muJ - pair.joint) +
                                                    1.0 / (muK - pair.joint) + 1.0 / pair.k)
                                           : 0.0;
  for (int32_t l = 0; l < q; ++l) {
    double g = 0.0;
    if (z[l] != 0.0) {
      if (pair.nearOne) {
        g = nearOneSlope * z[l];
      } else {
        // d mu_jk / d alpha_l by the quotient rule on (F - S) / (2 (psi - 1)), with
        // dF = E z_l, E = psi (mu_j + mu_k), and dS = dS2 / (2 S).
        const double e = psi * (muJ + muK);
        const double ds2 =
            2.0 * pair.f * e * z[l] - 4.0 * psi * (2.0 * psi - 1.0) * muJ * muK * z[l];
        const double twoPsiLess = 2.0 * (psi - 1.0);
        g = ((e * z[l] - ds2 / (2.0 * pair.root)) * twoPsiLess -
             2.0 * psi * z[l] * (pair.f - pair.root)) /
            (twoPsiLess * twoPsiLess);
      }
    }
    v[l] = yK * z[l] + g * scale;
  }
}

double jointBetaDerivative(
    const PairProbability& pair, double muJ, double muK, double uJ, double uK) {
  const double psi = pair.psi;
  const double p = muK * uJ + muJ * uK;
  if (pair.nearOne) return psi * p;
  const double t = (psi - 1.0) * (uJ + uK);
  return (t - (2.0 * pair.f * t - 4.0 * psi * (psi - 1.0) * p) / (2.0 * pair.root)) /
         (2.0 * (psi - 1.0));
}

}  // namespace clustfit::workers
