// The pairwise log odds ratio model of two binary responses of a cluster: the joint success
// probability from the two means and psi = exp(eta) (Plackett 1965), the logistic regression of
// one response on the other with its offset, and the derivatives of both in the log odds ratio
// parameters and in the regression parameters. Pure functions of their arguments; any thread.
// The cumulative indicators of an ordinal response meet in pairs the same way.
#pragma once

#include <cstdint>

namespace clustfit::workers {

// A pair that cannot be evaluated (overflowing odds ratio, no real joint probability, a
// conditional denominator of zero): no message of its own, each pass names the failure.
inline constexpr int32_t kPairFailed = 1;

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

// Correlation of the two binary responses: (mu_jk - mu_j mu_k) / sqrt(v_j v_k), 0 when the
// variance product is at or below 1.110223024625157e-13.
double pairCorrelation(const PairProbability& pair, double muJ, double muK);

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

// V = d(o + eta y_k) / d alpha over the q components of the pair design z:
// V_l = y_k z_l + (d mu_jk / d alpha_l)(mu_k - 1) / L.
void logitAlphaGradient(const PairProbability& pair,
                        const ConditionalLogit& logit,
                        double muJ,
                        double muK,
                        double yK,
                        const double* z,
                        int32_t q,
                        double* v);

// d mu_jk / d beta_i given u_j = (d mu_j / d eta_j) x_ji and u_k likewise.
double jointBetaDerivative(
    const PairProbability& pair, double muJ, double muK, double uJ, double uK);

// d o / d beta_i: (u_k Delta - (mu_k - 1)(u_j - d mu_jk / d beta_i)) / L.
inline double offsetBetaDerivative(
    const ConditionalLogit& logit, double muK, double uJ, double uK, double jointDerivative) {
  return (uK * logit.delta - (muK - 1.0) * (uJ - jointDerivative)) / logit.l;
}

}  // namespace clustfit::workers
