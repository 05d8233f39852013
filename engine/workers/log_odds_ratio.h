// The pairwise log odds ratio model of two binary responses of a cluster: the joint success
// probability from the two means and psi = exp(eta) (Plackett 1965), the logistic regression of
// one response on the other with its offset, and the derivatives of both in the log odds ratio
// parameters and in the regression parameters. Pure functions of their arguments; any thread.
// The cumulative indicators of an ordinal response meet in pairs the same way.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/host/message_codes.h"

namespace clustfit::workers {

// A pair that cannot be evaluated (overflowing odds ratio, no real joint probability, a
// conditional denominator of zero): no message of its own, each pass names the failure.
inline constexpr int32_t kPairFailed = 1;

// The ranges the pair functions guard; every guard is tested before the operation it protects,
// for the floating-point traps are on.
namespace pair_limits {
inline constexpr double kLargestExponent = 709.782712893384;
inline constexpr double kLargestValue = 1.3407807929943e154;  // sqrt of the largest double
inline constexpr double kSmallestValue = 1.491668147e-154;    // sqrt of the smallest normal double
inline constexpr double kNearOne = 1.110223024625157e-13;
inline constexpr double kSmallestRatio = 1.110223024625157e-16;
}  // namespace pair_limits

// The joint success probability mu_jk of a pair and the pieces its derivatives reuse.
struct PairProbability {
  double psi;    // exp(eta)
  double f;      // 1 + (psi - 1)(mu_j + mu_k)
  double root;   // sqrt(f^2 - 4 psi (psi - 1) mu_j mu_k); 0 when psi is taken as 1
  double joint;  // mu_jk
  double k;      // 1 - mu_j - mu_k + mu_jk: the probability of two failures
  bool nearOne;  // |psi - 1| <= 1.110223024625157e-13: mu_jk = psi mu_j mu_k
};

// mu_jk for means muJ, muK and log odds ratio eta. Gives 0, kPairFailed (eta or psi or f
// overflows, no real root) or CLUSTMSG_ERROR_LOGOR_ZERODENO (K is zero).
int32_t jointSuccess(double muJ, double muK, double eta, PairProbability* out);

// psi = exp(eta) of one log odds ratio: the pairs of a pass mostly share a few values of eta, so
// the passes evaluate psi once per value instead of once per pair.
struct OddsRatio {
  double psi;
};

// psi of eta: 0, or kPairFailed when eta or psi overflows.
inline int32_t oddsRatio(double eta, OddsRatio* out) {
  if (!(eta < pair_limits::kLargestExponent)) return kPairFailed;
  const double psi = std::exp(eta);
  if (!(psi < pair_limits::kLargestValue)) return kPairFailed;
  out->psi = psi;
  return 0;
}

// jointSuccess with psi already evaluated: the same value and statuses, bit for bit. Inline, as
// the other per-pair steps below: the passes call them for every pair of every cluster.
inline int32_t jointSuccess(double muJ, double muK, const OddsRatio& ratio, PairProbability* out) {
  const double psi = ratio.psi;
  const double f = 1.0 + (psi - 1.0) * (muJ + muK);
  if (!(f < pair_limits::kLargestValue)) return kPairFailed;
  out->psi = psi;
  out->f = f;
  out->nearOne = std::fabs(psi - 1.0) <= pair_limits::kNearOne;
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
  if (std::fabs(out->k) < pair_limits::kSmallestValue) return CLUSTMSG_ERROR_LOGOR_ZERODENO;
  return 0;
}

// Correlation of the two binary responses: (mu_jk - mu_j mu_k) / sqrt(v_j v_k), 0 when the
// variance product is at or below 1.110223024625157e-13.
inline double pairCorrelation(const PairProbability& pair, double muJ, double muK) {
  const double product = muJ * (1.0 - muJ) * muK * (1.0 - muK);
  if (!(product > pair_limits::kNearOne)) return 0.0;
  return (pair.joint - muJ * muK) / std::sqrt(product);
}

// The logistic regression of y_j on y_k: logit P(y_j = 1 | y_k) = o + eta y_k with the offset
// o = log(Delta / K), Delta = mu_j - mu_jk.
struct ConditionalLogit {
  double delta;  // mu_j - mu_jk
  double l;      // K Delta
  double m;      // P(y_j = 1 | y_k)
};

// The conditional probability of row j given row k. Gives 0 or kPairFailed (K Delta is zero).
int32_t conditionalLogit(
    const PairProbability& pair, double muJ, double eta, double yK, ConditionalLogit* out);

// The same probability without a logarithm or an exponential for a binary yK: the logistic of
// log(Delta / K) + eta yK is Delta / (K + Delta) after a failure and psi Delta / (K + psi Delta)
// after a success. Other yK take conditionalLogit's way. Agrees with it to rounding; same
// statuses.
inline int32_t conditionalProbability(
    const PairProbability& pair, double muJ, double eta, double yK, ConditionalLogit* out) {
  if (yK != 0.0 && yK != 1.0) return conditionalLogit(pair, muJ, eta, yK, out);
  out->delta = muJ - pair.joint;
  out->l = pair.k * out->delta;
  if (std::fabs(out->l) < pair_limits::kSmallestValue) return kPairFailed;
  const double ratio = out->delta / pair.k;
  if (ratio < pair_limits::kSmallestRatio) {
    out->m = 0.0;
  } else {
    // Odds / (1 + odds) with the odds psi^yK Delta / K, numerator and denominator times K.
    const double odds = yK == 0.0 ? out->delta : pair.psi * out->delta;
    out->m = odds / (pair.k + odds);
  }
  return 0;
}

// d mu_jk / d eta at fixed margins.
inline double jointEtaSlope(const PairProbability& pair, double muJ, double muK) {
  const double psi = pair.psi;
  if (pair.nearOne) {
    // Near psi = 1 the quotient below cancels; there d mu_jk / d eta = 1 / (1/p11 + 1/p10 +
    // 1/p01 + 1/p00), from differentiating log psi with the margins held (psi mu_j mu_k, the
    // value's own approximation there, differentiates to the wrong slope).
    return 1.0 /
           (1.0 / pair.joint + 1.0 / (muJ - pair.joint) + 1.0 / (muK - pair.joint) + 1.0 / pair.k);
  }
  // The quotient rule on (F - S) / (2 (psi - 1)), with dF = E, E = psi (mu_j + mu_k), and
  // dS = dS2 / (2 S).
  const double e = psi * (muJ + muK);
  const double ds2 = 2.0 * pair.f * e - 4.0 * psi * (2.0 * psi - 1.0) * muJ * muK;
  const double twoPsiLess = 2.0 * (psi - 1.0);
  return ((e - ds2 / (2.0 * pair.root)) * twoPsiLess - 2.0 * psi * (pair.f - pair.root)) /
         (twoPsiLess * twoPsiLess);
}

// V = d(o + eta y_k) / d alpha over the q components of the pair design z:
// V_l = y_k z_l + (d mu_jk / d alpha_l)(mu_k - 1) / L, d mu_jk / d alpha_l = z_l d mu_jk / d eta.
inline void logitAlphaGradient(const PairProbability& pair,
                               const ConditionalLogit& logit,
                               double muJ,
                               double muK,
                               double yK,
                               const double* z,
                               int32_t q,
                               double* v) {
  const double scale = (muK - 1.0) / logit.l;
  // The slope only once some component is used: a design of zeros divides by nothing.
  double slope = 0.0;
  bool sloped = false;
  for (int32_t l = 0; l < q; ++l) {
    double g = 0.0;
    if (z[l] != 0.0) {
      if (!sloped) {
        slope = jointEtaSlope(pair, muJ, muK);
        sloped = true;
      }
      g = z[l] * slope;
    }
    v[l] = yK * z[l] + g * scale;
  }
}

// d mu_jk / d beta_i given u_j = (d mu_j / d eta_j) x_ji and u_k likewise.
double jointBetaDerivative(
    const PairProbability& pair, double muJ, double muK, double uJ, double uK);

// d mu_jk / d mu_j and d mu_jk / d mu_k at fixed psi, so that d mu_jk / d beta_i =
// muJ u_j + muK u_k (jointBetaDerivative) with the same two slopes for every i. Off psi = 1,
// from mu_jk = (F - S) / (2 (psi - 1)): d mu_jk / d mu_j = (1 - (F - 2 psi mu_k) / S) / 2.
struct JointMarginSlopes {
  double muJ;
  double muK;
};

inline JointMarginSlopes jointMarginSlopes(const PairProbability& pair, double muJ, double muK) {
  if (pair.nearOne) return JointMarginSlopes{pair.psi * muK, pair.psi * muJ};
  return JointMarginSlopes{0.5 * (1.0 - (pair.f - 2.0 * pair.psi * muK) / pair.root),
                           0.5 * (1.0 - (pair.f - 2.0 * pair.psi * muJ) / pair.root)};
}

// d o / d beta_i: (u_k Delta - (mu_k - 1)(u_j - d mu_jk / d beta_i)) / L.
inline double offsetBetaDerivative(
    const ConditionalLogit& logit, double muK, double uJ, double uK, double jointDerivative) {
  return (uK * logit.delta - (muK - 1.0) * (uJ - jointDerivative)) / logit.l;
}

}  // namespace clustfit::workers
