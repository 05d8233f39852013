// mu_jk = (F - sqrt(F^2 - 4 psi (psi - 1) mu_j mu_k)) / (2 (psi - 1)), the root of the Plackett
// equation psi = mu_jk K / ((mu_j - mu_jk)(mu_k - mu_jk)) that lies in the admissible range.
#include "engine/workers/log_odds_ratio.h"

#include <cmath>

#include "engine/host/message_codes.h"

namespace clustfit::workers {
namespace {

using pair_limits::kSmallestRatio;
using pair_limits::kSmallestValue;

double logistic(double t) {
  if (t < 0.0) {
    const double e = std::exp(t);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-t));
}

}  // namespace

int32_t jointSuccess(double muJ, double muK, double eta, PairProbability* out) {
  OddsRatio ratio{};
  if (oddsRatio(eta, &ratio) != 0) return kPairFailed;
  return jointSuccess(muJ, muK, ratio, out);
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
