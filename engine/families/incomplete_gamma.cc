// Regularized incomplete gamma and the chi-square upper tail (declared in special_functions.h).
// Shapes below 1 are computed at shape + 1 and moved back by P(a) = P(a + 1) + prefactor(a + 1),
// so the series and continued fractions always see a shape of at least 1.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/families/special_functions.h"
#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

constexpr double kLogSqrtTwoPi = 0.9189385332046728;
constexpr double kInvSqrtTwoPi = 0.3989422804014327;
constexpr double kExpLimit = 709.782712893384;
constexpr double kHalfEpsilon = 5.551115123125785e-16;
constexpr double kTiny = 1.491668147e-154;
constexpr double kHuge = 1.3407807929943e154;
constexpr int kMaxFractionSteps = 1000;
constexpr int kMaxSeriesTerms = 2000;

// F = b_0 + a_1 / (b_1 + a_2 / (b_2 + ...)) by the forward (Wallis) recurrence
// A_n = b_n A_{n-1} + a_n A_{n-2}, B_n likewise. The pair is rescaled by a power of two
// whenever A_n leaves [kTiny, kHuge], which leaves A_n / B_n unchanged. False past the step
// limit.
template <typename Terms>
bool continuedFraction(Terms terms, double* value) {
  double partialNumerator = 0.0;
  double partialDenominator = 0.0;
  terms(0, &partialNumerator, &partialDenominator);
  double aPrev = 1.0;
  double aCur = partialDenominator;
  double bPrev = 0.0;
  double bCur = 1.0;
  double approximant = aCur;
  for (int n = 1; n <= kMaxFractionSteps; ++n) {
    terms(n, &partialNumerator, &partialDenominator);
    const double aNext = partialDenominator * aCur + partialNumerator * aPrev;
    const double bNext = partialDenominator * bCur + partialNumerator * bPrev;
    aPrev = aCur;
    aCur = aNext;
    bPrev = bCur;
    bCur = bNext;
    const double magnitude = std::fabs(aCur);
    if (magnitude < kTiny || magnitude > kHuge) {
      int exponent = 0;
      std::frexp(aCur, &exponent);
      aCur = std::ldexp(aCur, -exponent);
      aPrev = std::ldexp(aPrev, -exponent);
      bCur = std::ldexp(bCur, -exponent);
      bPrev = std::ldexp(bPrev, -exponent);
    }
    const double next = aCur / bCur;
    const bool converged = std::fabs(next - approximant) < kHalfEpsilon * std::fabs(next);
    approximant = next;
    if (converged) {
      *value = approximant;
      return true;
    }
  }
  return false;
}

// x * sum_k x^k / (s (s+1) ... (s+k)), so that P = prefactor * result.
double lowerSeries(double x, double s) {
  double term = 1.0 / s;
  double sum = term;
  for (int k = 1; k < kMaxSeriesTerms; ++k) {
    term = term * x / (s + k);
    sum = sum + term;
    if (term <= kHalfEpsilon * sum) break;
  }
  return sum * x;
}

// gamma(s, x) = x^s e^-x / (s - s x / (s+1 + x / (s+2 - (s+1) x / (s+3 + 2x / (s+4 - ...))))),
// the classical fraction for the lower function. Gives x / F so that P = prefactor * result.
bool lowerFraction(double x, double s, double* result) {
  double f = 0.0;
  const bool ok = continuedFraction(
      [x, s](int n, double* a, double* b) {
        *b = s + n;
        const int j = (n + 1) / 2;
        *a = (n % 2 == 1) ? -(s + j - 1) * x : j * x;
      },
      &f);
  *result = x / f;
  return ok;
}

// Gamma(s, x) = x^s e^-x / (x + 1 - s - 1 (1 - s) / (x + 3 - s - 2 (2 - s) / (x + 5 - s - ...)))
// (the even part of Legendre's fraction). Gives x / F so that Q = prefactor * result.
bool upperFraction(double x, double s, double* result) {
  double f = 0.0;
  const bool ok = continuedFraction(
      [x, s](int n, double* a, double* b) {
        *b = x + 2.0 * n + 1.0 - s;
        *a = -n * (n - s);
      },
      &f);
  *result = x / f;
  return ok;
}

int32_t failure(IncompleteGamma* result) {
  *result = {-2.0, -2.0, 0.0};
  return kSpecialFailed;
}

// Wilson-Hilferty cube-root normal approximation with its first correction term, used for
// very large shapes near the mode where the series and fractions would need ~sqrt(s) steps.
void normalApproximation(double s, double h, IncompleteGamma* result) {
  const double v = 9.0 * s;
  const double t = (std::cbrt(h) - 1.0 + 1.0 / v) * std::sqrt(v);
  const double u = t * t;
  const double m = kInvSqrtTwoPi * expFn(-0.5 * u) *
                   ((u / 3.0 - 1.0) * 0.25 * t - (7.0 - u * (4.0 + u)) / (15.0 * std::sqrt(v))) / v;
  double p;
  double q;
  if (t > 0.0) {
    q = normalCdf(-std::fabs(t)) - m;
    p = 1.0 - q;
  } else {
    p = m + normalCdf(-std::fabs(t));
    q = 1.0 - p;
  }
  if (p < q) {
    p = std::clamp(p, 0.0, 1.0);
    q = 1.0 - p;
  } else {
    q = std::clamp(q, 0.0, 1.0);
    p = 1.0 - q;
  }
  result->lower = p;
  result->upper = q;
}

}  // namespace

int32_t incompleteGamma(double x, double shape, IncompleteGamma* result) {
  if (shape < 0.0 || x < 0.0) return failure(result);
  if (shape == 0.0) {
    *result = {1.0, 0.0, 0.0};
    return kSpecialOk;
  }
  if (x == 0.0) {
    *result = {0.0, 1.0, shape == 1.0 ? 1.0 : 0.0};
    return kSpecialOk;
  }
  const bool shifted = shape < 1.0;
  const double s = shifted ? shape + 1.0 : shape;
  const double h = x / s;
  // ln of x^(s-1) e^-x / Gamma(s); near x = s for large s the Stirling form avoids the
  // cancellation between (s - 1) ln x and ln Gamma(s).
  double l;
  if (s < 10.0 || std::fabs(h - 1.0) > 0.3) {
    l = (s - 1.0) * std::log(x) - x - logGamma(s);
  } else {
    l = s - kLogSqrtTwoPi - x + (s - 1.0) * std::log(h) - 0.5 * std::log(s) - stirlingCorrection(s);
  }
  const bool lower = x <= s || x <= 1.0;
  if (s >= 1e9 && std::fabs(x - s) <= 0.7 * std::sqrt(s) + 0.02 * s) {
    result->prefactor = expFn(l);
    normalApproximation(s, h, result);
    return kSpecialOk;
  }
  double c = 0.0;
  if (lower && s < 1e9) {
    c = lowerSeries(x, s);
  } else if (lower) {
    if (!lowerFraction(x, s, &c)) return failure(result);
  } else {
    if (!upperFraction(x, s, &c)) return failure(result);
  }
  double tail = c > 0.0 ? expFn(std::log(c) + l) : 0.0;
  double prefactor;
  if (l < -kExpLimit) {
    prefactor = 0.0;
  } else if (l > kExpLimit) {
    prefactor = DBL_MAX;
  } else {
    prefactor = expFn(l);
  }
  if (shifted) {
    tail = lower ? tail + prefactor : tail - prefactor;
    prefactor = prefactor * ((s - 1.0) / x);
  }
  tail = std::clamp(tail, 0.0, 1.0);
  result->prefactor = prefactor;
  result->lower = lower ? tail : 1.0 - tail;
  result->upper = lower ? 1.0 - tail : tail;
  return kSpecialOk;
}

double chiSquareUpperTail(double x, double df) {
  IncompleteGamma gamma;
  if (incompleteGamma(0.5 * x, 0.5 * df, &gamma) != kSpecialOk) return missingValue();
  return gamma.upper;
}

}  // namespace clustfit::families
