// The engine's own special functions: exponential, power, normal distribution and quantile,
// log-gamma, digamma, trigamma and the regularized incomplete gamma. They are carried here so
// that every fit gives the same digits on every platform and reports trouble the engine's way
// (the missing value, a status, or the overflow trap) instead of through errno.
// All functions are pure, reentrant and callable from every worker thread at once.
#pragma once

#include <cstdint>

namespace clustfit::families {

// Statuses of powerWithStatus.
inline constexpr int32_t kPowerOk = 0;
inline constexpr int32_t kPowerOverflow = 1;
inline constexpr int32_t kPowerNegativeBase = 2;
inline constexpr int32_t kPowerZeroBase = 3;

// Statuses of the other functions with a failure mode.
inline constexpr int32_t kSpecialOk = 0;
inline constexpr int32_t kSpecialFailed = 1;

// e^x by Cody and Waite's reduction. Above 709.78271289339 it performs an overflowing
// operation, which raises the platform overflow exception (a trap while the engine computes;
// +infinity when overflow is masked). Below -708.3964185 it is 0, below 2.710505e-20 in
// magnitude exactly 1.
double expFn(double x);

// a^b. *status receives kPowerOk, or kPowerOverflow, kPowerNegativeBase (negative a with a
// non-integer b) or kPowerZeroBase (a = 0 with b <= 0), each with the missing value as
// result. Integer exponents of moderate result use repeated squaring.
double powerWithStatus(double a, double b, int32_t* status);

// Standard normal distribution function Phi(x) from Cody's rational approximations of erf
// and erfc. normalCdf(0) is exactly 0.5.
double normalCdf(double x);

// Phi^-1(p) for 0 <= p <= 1; -37.64030867301702 at 0 and 7.941345326170997 at 1. Below
// 1e-16 a Newton iteration on ln Phi gives the value, or -37.51776241585513 when it fails.
double normalQuantile(double p);

// ln Phi(x), ln(1 - Phi(x)) and ln phi(x) of one argument.
struct NormalLogTails {
  double logCdf;
  double logUpperTail;
  double logDensity;
};

// Fills *tails; returns kSpecialOk, or kSpecialFailed when the Mills ratio of |x| >= 5 fails
// to converge (then *tails holds only logDensity).
int32_t normalLogTails(double x, NormalLogTails* tails);

// Mills ratio (1 - Phi(x)) / phi(x). For x >= 5 Laplace's continued fraction; more than 100
// steps set *status to kSpecialFailed and give the last approximant. status may be null.
double millsRatio(double x, int32_t* status);

// ln(1 + x), accurate for small |x|.
double log1pFn(double x);

// ln Gamma(x); -99 marks a non-positive argument (x <= 2.225073858507202e-308).
double logGamma(double x);

// ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)), the Stirling series for large x.
double stirlingCorrection(double x);

// psi(x). At a pole (x < 0.5 within 1e-12 of an integer, or below -2147483647) *status is
// kSpecialFailed and the result is the missing value. status may be null.
double digamma(double x, int32_t* status);

// psi(a) - psi(b) without the cancellation of two large digammas. A pole of either gives
// kSpecialFailed and 0. status may be null.
double digammaDiff(double a, double b, int32_t* status);

// psi'(x). At a pole *status is kSpecialFailed and the result is -1e35. status may be null.
double trigamma(double x, int32_t* status);

// Regularized incomplete gamma: lower = P(shape, x), upper = Q = 1 - P, and the prefactor
// x^(shape-1) e^-x / Gamma(shape).
struct IncompleteGamma {
  double lower;
  double upper;
  double prefactor;
};

// Fills *result. Negative x or shape, or a continued fraction exceeding 1000 steps, returns
// kSpecialFailed with lower = upper = -2 and prefactor 0.
int32_t incompleteGamma(double x, double shape, IncompleteGamma* result);

// Pr(chi-square with df degrees of freedom > x); the missing value when the incomplete gamma
// fails.
double chiSquareUpperTail(double x, double df);

}  // namespace clustfit::families
