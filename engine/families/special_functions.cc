// Special functions. Every constant, threshold and order of operations below is part of the
// engine's numeric behaviour: fits are reproducible only while these stay exactly as written.
#include "engine/families/special_functions.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLogSqrtTwoPi = 0.9189385332046728;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kInvSqrtTwo = 0.7071067811865476;
constexpr double kInvSqrtTwoPi = 0.3989422804014327;
constexpr double kExpUnderflow = -708.3964185;
// expFn traps above this value, while kExpLimit below is a hair smaller. powerWithStatus tests
// against the smaller one and so reports overflow by status before a result can leave the double
// range.
constexpr double kExpOverflowTrap = 709.78271289339;
constexpr double kExpLimit = 709.782712893384;
// This is 2^-53. logGamma uses it to recognise arguments that equal 1, 2 or a half-integer.
constexpr double kEpsilon = 1.110223024625157e-16;
// The value is 5 * 2^-53 and serves as the relative change at which millsRatio stops iterating.
constexpr double kHalfEpsilon = 5.551115123125785e-16;
// For exponents of this size or more, powerWithStatus decides the outcome from signs alone instead
// of forming b * ln|a|.
constexpr double kHuge = 1.3407807929943e154;

// Horner evaluation of c[0] + c[1] x + ... + c[n-1] x^(n-1).
template <int N>
double polynomial(const double (&c)[N], double x) {
  // Starting from the highest coefficient, {1, 2, 3} at x = 2 runs 3, then 3 * 2 + 2 = 8, then 8 *
  // 2 + 1 = 17.
  double sum = c[N - 1];
  for (int i = N - 2; i >= 0; --i) sum = sum * x + c[i];
  return sum;
}

// An overflowing product rather than feraiseexcept: with the traps enabled it faults at this
// instruction like any other overflow, and with them masked it leaves +infinity.
double raiseOverflow() {
  // volatile stops the compiler from folding the product into a constant, which would remove the
  // run-time overflow.
  volatile double big = DBL_MAX;
  return big * 2.0;
}

// Coefficients of W. J. Cody, "Rational Chebyshev approximations for the error function",
// Math. Comp. 23 (1969), as distributed in CALERF (netlib specfun).
constexpr double kErfA[5] = {3.16112374387056560e00,
                             1.13864154151050156e02,
                             3.77485237685302021e02,
                             3.20937758913846947e03,
                             1.85777706184603153e-1};
// The denominators leave out their leading coefficient, which is 1, and the numerators keep theirs
// in the last element. The loops therefore seed xden with the bare variable and xnum with the last
// element times it.
constexpr double kErfB[4] = {
    2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03, 2.84423683343917062e03};
constexpr double kErfcC[9] = {5.64188496988670089e-1,
                              8.88314979438837594e00,
                              6.61191906371416295e01,
                              2.98635138197400131e02,
                              8.81952221241769090e02,
                              1.71204761263407058e03,
                              2.05107837782607147e03,
                              1.23033935479799725e03,
                              2.15311535474403846e-8};
constexpr double kErfcD[8] = {1.57449261107098347e01,
                              1.17693950891312499e02,
                              5.37181101862009858e02,
                              1.62138957456669019e03,
                              3.29079923573345963e03,
                              4.36261909014324716e03,
                              3.43936767414372164e03,
                              1.23033935480374942e03};
constexpr double kErfcP[6] = {3.05326634961232344e-1,
                              3.60344899949804439e-1,
                              1.25781726111229246e-1,
                              1.60837851487422766e-2,
                              6.58749161529837803e-4,
                              1.63153871373020978e-2};
constexpr double kErfcQ[5] = {2.56852019228982242e00,
                              1.87295284992346047e00,
                              5.27905102951428412e-1,
                              6.05183413124413191e-2,
                              2.33520497626869185e-3};

// erf(y) for |y| <= 0.46875.
double codyErf(double y) {
  // For such a small y the square cannot change the sums, and skipping it avoids an underflow for
  // still smaller y. The result is then y * 3209.38 / 2844.24, about 1.12838 y, the slope of erf
  // at 0.
  const double ysq = std::fabs(y) <= 4.2e-16 ? 0.0 : y * y;
  double xnum = kErfA[4] * ysq;
  double xden = ysq;
  for (int i = 0; i < 3; ++i) {
    xnum = (xnum + kErfA[i]) * ysq;
    xden = (xden + kErfB[i]) * ysq;
  }
  return y * (xnum + kErfA[3]) / (xden + kErfB[3]);
}

// erfc(b) for b > 0.46875.
double codyErfc(double b) {
  // The first test short-circuits, so b * b is not formed for a b large enough to overflow it. The
  // second takes effect from b of about 26.6, where e^(-b^2) would fall below the normal range.
  if (b > 1003.7843389117924 || -(b * b) < kExpUnderflow) return 0.0;
  if (b <= 4.0) {
    double xnum = kErfcC[8] * b;
    double xden = b;
    for (int i = 0; i < 7; ++i) {
      xnum = (xnum + kErfcC[i]) * b;
      xden = (xden + kErfcD[i]) * b;
    }
    // The rational approximates erfc(b) e^(b^2), which varies slowly; the steep factor is
    // multiplied in last.
    return (xnum + kErfcC[7]) / (xden + kErfcD[7]) * expFn(-(b * b));
  }
  const double z = 1.0 / (b * b);
  double xnum = kErfcP[5] * z;
  double xden = z;
  for (int i = 0; i < 4; ++i) {
    xnum = (xnum + kErfcP[i]) * z;
    xden = (xden + kErfcQ[i]) * z;
  }
  // For b > 4 the form is e^(-b^2) / b times (1/sqrt(pi) - r), where r is a small correction in
  // 1/b^2 that vanishes as b grows.
  const double r = z * (xnum + kErfcP[4]) / (xden + kErfcQ[4]);
  return (kInvSqrtPi - r) * expFn(-(b * b)) / b;
}

// erfc(b) for b >= 0 with either rational.
double codyErfcAny(double b) { return b <= 0.46875 ? 1.0 - codyErf(b) : codyErfc(b); }

// Asymptotic series B(u) of the digamma, u = 1/x^2.
constexpr double kDigammaSeries[8] = {0.08333333333333333,
                                      -0.008333333333333333,
                                      0.003968253968253968,
                                      -0.004166666666666666,
                                      0.007575757575757576,
                                      -0.0210927960927961,
                                      0.08333333333333333,
                                      -0.443259803921569};

// The null test makes status optional in the functions that report through this helper.
void setStatus(int32_t* status, int32_t value) {
  if (status != nullptr) *status = value;
}

}  // namespace

// The argument is split as x = n ln 2 + g with |g| at most about 0.347, a rational gives r = e^g /
// 2, and the result is r 2^(n+1). For x = 1: n = 1, g = 0.30685, r = 0.67957, and 4 r = 2.71828.
double expFn(double x) {
  if (x > kExpOverflowTrap) return raiseOverflow();
  if (x < kExpUnderflow) return 0.0;
  // e^x rounds to 1 here, and returning early keeps g * g from underflowing for still smaller x.
  if (std::fabs(x) < 2.710505e-20) return 1.0;
  // Here |x| log2(e) + 0.5 < 1025, so the truncating conversion is trunc itself.
  int32_t n = static_cast<int32_t>(std::fabs(x) * 1.4426950408889634 + 0.5);
  // Rounding is done on |x| and the sign restored afterwards, because the conversion truncates
  // towards zero. x = -1 gives n = -1 and g = -0.30685.
  if (x < 0.0) n = -n;
  const double g = x - 0.6931471805599453 * static_cast<double>(n);
  const double z = g * g;
  const double p = g * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
  const double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
  // With p odd and q even in g, this is (q + p) / (2 (q - p)), so both signs of g share one set of
  // coefficients.
  const double r = 0.5 + p / (q - p);
  // r 2^(n+1) by adding n + 1 to r's exponent field: exact, as the scaling is, while the
  // result is a normal number, which every x between the thresholds gives (r lies in
  // [0.35, 0.71]); anything else takes the general scaling.
  uint64_t bits = 0;
  std::memcpy(&bits, &r, sizeof bits);
  // For x = 1, r has the biased exponent 1022 and n + 1 = 2 raises it to 1024, the exponent of
  // 2.718. The sum is signed so that the range test below can see a result that falls below zero.
  const int64_t exponent = static_cast<int64_t>((bits >> 52) & 0x7FF) + n + 1;
  if (exponent <= 0 || exponent >= 0x7FF) return std::ldexp(r, n + 1);
  // A negative n + 1 wraps modulo 2^64 in the conversion, so the unsigned addition still subtracts
  // from the exponent field. The range test above ensures that nothing spills into the sign bit.
  bits += static_cast<uint64_t>(static_cast<int64_t>(n) + 1) << 52;
  double result = 0.0;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// The special cases are settled in an order the later steps rely on: a = 0 and |a| = 1 are gone
// before the logarithm and the tests on huge exponents. status is written unconditionally, so it
// must not be null.
double powerWithStatus(double a, double b, int32_t* status) {
  *status = kPowerOk;
  if (a == 0.0) {
    // Zero to a zero or negative power is reported as an error; since this comes before the b == 0
    // test, 0^0 does not give 1.
    if (b > 0.0) return 0.0;
    *status = kPowerZeroBase;
    return missingValue();
  }
  if (b == 1.0) return a;
  if (b == 0.0) return 1.0;
  const bool negative = a < 0.0;
  const double absA = std::fabs(a);
  const double absB = std::fabs(b);
  bool isInteger = false;
  bool odd = false;
  int32_t d = 0;
  // The bound makes the conversion to int32_t representable. An exponent at or beyond it counts as
  // not an integer, so a negative base with such an exponent is refused below.
  if (absB < 2147483647.0) {
    d = static_cast<int32_t>(absB);
    isInteger = static_cast<double>(d) == absB;
    odd = (d & 1) != 0;
  }
  if (negative && !isInteger) {
    *status = kPowerNegativeBase;
    return missingValue();
  }
  // The work below uses |a| and the sign is put back at the end: (-2)^3 computes 8 with d = 3 odd
  // and returns -8.
  const bool flipSign = negative && odd;
  if (absA == 1.0) return flipSign ? -1.0 : 1.0;
  if (absB >= kHuge) {
    // The power grows without bound when |a| > 1 and b > 0, or when |a| < 1 and b < 0; in the two
    // other combinations it tends to 0.
    if ((absA > 1.0) == (b > 0.0)) {
      *status = kPowerOverflow;
      return missingValue();
    }
    return 0.0;
  }
  // f estimates the natural logarithm of the result. The factor enlarges it slightly, so a result
  // on the border counts as overflow or underflow before the power is formed.
  const double f = 1.0000000000000007 * b * std::log(absA);
  if (f >= kExpLimit) {
    *status = kPowerOverflow;
    return missingValue();
  }
  if (f <= kExpUnderflow) return 0.0;
  double result;
  // With an integer exponent and a result between about e^-72 and e^72, repeated squaring is used
  // instead of pow.
  if (isInteger && std::fabs(f) < 72.0873067782343) {
    result = 1.0;
    double base = absA;
    for (uint32_t bits = static_cast<uint32_t>(d); bits != 0; bits >>= 1) {
      if ((bits & 1u) != 0) result *= base;
      // Squaring is skipped after the top bit. For d = 5 the base runs a, a^2, a^4, and the result
      // picks up a and a^4.
      if (bits > 1) base *= base;
    }
    // The power was built from |b|, so a negative exponent takes the reciprocal at the end.
    if (b <= 0.0) result = 1.0 / result;
  } else {
    result = std::pow(absA, b);
  }
  return flipSign ? -result : result;
}

// Phi(x) is (1 + erf(x / sqrt(2))) / 2. Near 0 it uses erf directly; in the lower tail it halves
// erfc, so a small probability keeps its relative accuracy instead of being a difference of
// numbers near 1.
double normalCdf(double x) {
  const double y = kInvSqrtTwo * x;
  const double b = std::fabs(y);
  if (b <= 0.46875) return std::ldexp(1.0 + codyErf(y), -1);
  const double erfc = codyErfc(b);
  // codyErfc was given |y|, so for positive x its value is the upper tail and the complement is
  // taken. ldexp by -1 halves the value.
  return x > 0.0 ? std::ldexp(2.0 - erfc, -1) : std::ldexp(erfc, -1);
}

// p is expected in [0, 1]. The far lower tail is solved by Newton steps; the rest is computed from
// the smaller of p and 1 - p with one of two rationals, and the sign is restored by symmetry.
double normalQuantile(double p) {
  constexpr double kN1[8] = {1.4756646266356057,
                             3.827787912267809,
                             3.926527220876258,
                             2.0524292014826053,
                             0.5906175347671243,
                             0.09433047102597236,
                             0.007748014532123519,
                             0.00023850990628812184};
  constexpr double kD1[8] = {1.0,
                             2.757985744718407,
                             3.0193046324086072,
                             1.6853868285749263,
                             0.5155497927835685,
                             0.08675117268832777,
                             0.007472090148248392,
                             0.00023846672191006805};
  constexpr double kN2[9] = {1.3896718225467155e-05,
                             0.0009933095513250212,
                             0.021322238814693088,
                             0.1971184884114817,
                             0.9208235553699621,
                             2.302486886454419,
                             2.9349133839409465,
                             1.4756630668977935,
                             2.2366406817573622e-07};
  constexpr double kD2[8] = {1.389640654034189e-05,
                             0.000977052221781334,
                             0.020255719894916695,
                             0.1775558927085442,
                             0.7785719242838022,
                             1.8195065884540687,
                             2.152916059924272,
                             1.0};
  // There is no status argument, so a failed iteration shows up as this ordinary-looking quantile.
  constexpr double kTailFailure = -37.51776241585513;
  // The endpoints get finite quantiles, since the logarithm of a zero tail would be infinite.
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) {
    // Newton on ln Phi(z) = ln p: the tail is too thin for the rational form.
    const double logP = std::log(p);
    const double tolerance = 1e-12 * std::fabs(logP);
    // The start comes from the leading tail behaviour ln Phi(z) ~ -z^2 / 2. For p = 1e-20, ln p =
    // -46.05 and z starts at about -9.60.
    double z = -std::sqrt(-2.0 * logP);
    for (int iteration = 0;; ++iteration) {
      NormalLogTails tails;
      if (normalLogTails(z, &tails) != kSpecialOk) return kTailFailure;
      const double diff = tails.logCdf - logP;
      if (std::fabs(diff) < tolerance) return z;
      // The check precedes the update, so at most 30 evaluations are made and the value returned
      // above is one whose residual was tested.
      if (iteration + 1 >= 30) return kTailFailure;
      // The derivative of ln Phi is phi / Phi, so the Newton step is diff * Phi / phi. Forming
      // that ratio from a difference of logarithms avoids dividing two tiny numbers.
      z = z - expFn(tails.logCdf - tails.logDensity) * diff;
    }
  }
  const double a = p > 0.5 ? 1.0 - p : p;
  // The subtracted constant is sqrt(2 ln 2), which makes t zero at a = 0.5 and the quantile zero
  // with it. For p = 0.8: a = 0.2, t = 1.7941 - 1.1774 = 0.6167, and z comes out near 0.8416.
  const double t = std::sqrt(-2.0 * std::log(a)) - 1.1774100225154747;
  double z;
  if (a > 0.01) {
    z = t * polynomial(kN1, t) / polynomial(kD1, t);
  } else {
    // a <= 0.01 implies t of at least about 1.857, so the reciprocal is bounded and suits a
    // rational meant for large t.
    const double e = 1.0 / t;
    z = t * polynomial(kN2, e) / polynomial(kD2, e);
  }
  return p > 0.5 ? z : -z;
}

// The tail beyond |x| is computed first because it is the small one, the other side follows as its
// complement, and the sign of x decides which is which. On failure only logDensity has been
// written.
int32_t normalLogTails(double x, NormalLogTails* tails) {
  tails->logDensity = -0.5 * x * x - kLogSqrtTwoPi;
  const double ax = std::fabs(x);
  double logTail;
  if (ax >= 5.0) {
    int32_t status = kSpecialOk;
    // From 5 upwards the tail is the Mills ratio times the density, added as logarithms, so it
    // stays finite where the tail itself would underflow.
    const double ratio = millsRatio(ax, &status);
    if (status != kSpecialOk) return kSpecialFailed;
    logTail = std::log(ratio) + tails->logDensity;
  } else {
    logTail = std::log(codyErfcAny(kInvSqrtTwo * ax) / 2.0);
  }
  // log1pFn keeps the complement accurate when the tail is small: at |x| = 5 the tail is about
  // 2.87e-7 and so is the size of the result, which ln(1 - tail) would round more coarsely.
  const double logComplement = log1pFn(-expFn(logTail));
  if (x <= 0.0) {
    tails->logCdf = logTail;
    tails->logUpperTail = logComplement;
  } else {
    tails->logCdf = logComplement;
    tails->logUpperTail = logTail;
  }
  return kSpecialOk;
}

// This is the upper tail of the standard normal divided by its density. Below 5 it is formed
// directly, from 5 on by a continued fraction, which converges faster as x grows.
double millsRatio(double x, int32_t* status) {
  setStatus(status, kSpecialOk);
  if (x < 5.0) {
    // The exponential is 1 / density. For x below about -37.65 its argument passes expFn's
    // overflow trap.
    double ratio = expFn(0.5 * x * x + kLogSqrtTwoPi);
    // Below -10 the factor Phi(-x) rounds to 1 and is left out.
    if (x >= -10.0) ratio *= normalCdf(-x);
    return ratio;
  }
  // Laplace: R = (1/x) / (1 + (1/x^2) / (1 + (2/x^2) / (1 + ...))), convergents by the forward
  // recurrence A_k = A_{k-1} + a_k A_{k-2} (same for B) with a_k = (k-1)/x^2.
  const double invX2 = 1.0 / (x * x);
  double aPrev = 0.0;
  double aCur = 1.0;
  double bPrev = 1.0;
  // These starting values stand for the first convergent, 1/x. At x = 5 the sequence runs 0.2,
  // 0.1923, 0.19286 and closes in on about 0.1928 from alternate sides.
  double bCur = 1.0;
  double approximant = 1.0 / x;
  for (int k = 2; k <= 101; ++k) {
    const double partial = (k - 1) * invX2;
    const double aNext = aCur + partial * aPrev;
    const double bNext = bCur + partial * bPrev;
    aPrev = aCur;
    aCur = aNext;
    bPrev = bCur;
    bCur = bNext;
    const double next = aCur / bCur / x;
    const bool converged = std::fabs(next - approximant) <= kHalfEpsilon * std::fabs(next);
    approximant = next;
    if (converged) return approximant;
  }
  // The last convergent is still returned, so a caller that passes no status cannot tell that the
  // tolerance was missed.
  setStatus(status, kSpecialFailed);
  return approximant;
}

double log1pFn(double x) {
  // Outside this range forming 1 + x costs little. Inside it the digits of x would be lost: for x
  // = 1e-17 the sum is exactly 1 and its logarithm 0, while the form below returns 1e-17.
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  // With this s, 1 + x = (1 + s/2) / (1 - s/2), whose logarithm is s + s^3/12 + ..., a series in
  // odd powers alone; the last term approximates everything after s.
  const double s = x / (1.0 + 0.5 * x);
  const double s2 = s * s;
  return s + s2 * s * (0.08333333333333427 - 0.0023812878804825234 * s2) /
                 (1.0 - 0.178575454351365 * s2);
}

// This is the start of the series 1/(12x) - 1/(360x^3) + ... that Stirling's formula leaves over.
// It suits large x; logGamma calls it from 15 upwards, where the first term is already about
// 0.0056.
double stirlingCorrection(double x) {
  const double u = 1.0 / (x * x);
  return (1.0 / x) * (0.08333333333333333 +
                      u * (-0.002777777777777778 +
                           u * (0.0007936507936507937 +
                                u * (-0.0005952380952380953 +
                                     u * (0.0008417508417508417 + u * -0.0019175269175269176)))));
}

double logGamma(double x) {
  constexpr double kN3[7] = {-0.5772156649015329,
                             -0.8017986934675778,
                             0.2079812846119617,
                             0.7494577256954738,
                             0.36252537533106266,
                             0.05692342633165193,
                             0.002126546376940967};
  constexpr double kD3[7] = {1.0,
                             2.8139668163177345,
                             2.9550965510668346,
                             1.4276752135116328,
                             0.31469269123782706,
                             0.026724016735058816,
                             0.0005124543681927987};
  constexpr double kN4[7] = {0.42278433509846713,
                             0.9712118746069075,
                             0.8058203645027399,
                             0.3098673634213962,
                             0.05678875296955259,
                             0.004410493669232917,
                             9.627912858833401e-05};
  constexpr double kD4[7] = {1.0,
                             1.5344580849517535,
                             0.8949255863507323,
                             0.24611091348667924,
                             0.03194668377437606,
                             0.0016767266689027731,
                             2.1326962979603636e-05};
  // The bound is the smallest normal double, so zero, negative and subnormal arguments all give
  // -99.
  if (x <= 2.225073858507202e-308) return -99.0;
  // ln Gamma is zero at 1 and 2, and returning here makes it exactly zero.
  if (std::fabs(x - 1.0) < kEpsilon || std::fabs(x - 2.0) < kEpsilon) return 0.0;
  if (x >= 15.0) return kLogSqrtTwoPi - x + (x - 0.5) * std::log(x) + stirlingCorrection(x);
  // The recurrence Gamma(b + 1) = b Gamma(b) moves the argument into [1, 2] and collects the
  // factors. For x = 3.5, b goes to 2.5 and 1.5 and product = 2.5 * 1.5 = 3.75; for x = 0.3, b =
  // 1.3 and product = 1 / 0.3.
  double product = 1.0;
  double b = x;
  while (b < 1.0) {
    product = product / b;
    b = b + 1.0;
  }
  while (b > 2.0) {
    b = b - 1.0;
    // b is lowered first because the factor belonging to the step is the reduced argument.
    product = product * b;
  }
  // ln Gamma(1.5) = ln(sqrt(pi) / 2) exactly rather than from the rational.
  if (std::fabs(x - 0.5 - std::trunc(x)) < kEpsilon) return std::log(product) - 0.12078223763524522;
  double r;
  // Each rational is multiplied by the distance from 1 or from 2, so the result goes smoothly to
  // zero at those two points.
  if (b < 1.5) {
    const double c = b - 1.0;
    r = c * polynomial(kN3, c) / polynomial(kD3, c);
  } else {
    const double c = b - 2.0;
    r = c * polynomial(kN4, c) / polynomial(kD4, c);
  }
  return std::log(product) + r;
}

double digamma(double x, int32_t* status) {
  constexpr double kN5[7] = {0.9676722454476212,
                             1.204498326430075,
                             0.5378360457327382,
                             0.10584618401804752,
                             0.008905175232167111,
                             0.0002457423193842438,
                             4.6358835743887255e-07};
  constexpr double kD5[7] = {1.0,
                             1.7022927992025696,
                             1.067560678680108,
                             0.31252643484142645,
                             0.04399281485507783,
                             0.002693446899164847,
                             5.07487259536148e-05};
  setStatus(status, kSpecialOk);
  double sum = 0.0;
  if (x < 0.5) {
    const double bound = 1e-12 * std::max(1.0, std::fabs(x));
    // The floor term is the distance from x to the nearest pole: x = -2 gives floor(2.5) - 2 = 0
    // and fails, while x = 0.3 gives 0.3 and passes. Arguments below -2147483647 are refused as
    // well.
    if (-x > 2147483647.0 || std::fabs(std::floor(0.5 - x) + x) < bound) {
      setStatus(status, kSpecialFailed);
      return missingValue();
    }
    // Reflection psi(x) = psi(1 - x) - pi cot(pi x).
    sum = -kPi * std::cos(kPi * x) / std::sin(kPi * x);
    x = 1.0 - x;
  }
  // The recurrence psi(x + 1) = psi(x) + 1/x moves x into [1, 2], with the collected terms in sum.
  // Going down, x changes before its reciprocal is taken; going up, after, so both loops use the
  // smaller argument of the pair.
  if (x < 20.0) {
    while (x > 2.0) {
      x = x - 1.0;
      sum = sum + 1.0 / x;
    }
    while (x < 1.0) {
      sum = sum - 1.0 / x;
      x = x + 1.0;
    }
    // Expansion about the positive zero of psi, 1.4616321449683622.
    const double t = x - 1.4616321449683622;
    // The factor t is zero at the root itself, so psi keeps its relative accuracy near there
    // unless sum is nonzero.
    return t * polynomial(kN5, t) / polynomial(kD5, t) + sum;
  }
  const double u = 1.0 / (x * x);
  return sum + std::log(x) - 0.5 / x - u * polynomial(kDigammaSeries, u);
}

// The result is psi(a) - psi(b). It is worked out as the smaller argument's value minus the
// larger's, and the sign is turned at the end when a > b.
double digammaDiff(double a, double b, int32_t* status) {
  setStatus(status, kSpecialOk);
  if (std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b))) return 0.0;
  const double f = std::max(a, b);
  double g = std::min(a, b);
  double value;
  // The gap limit keeps the loop below to about a thousand steps, and the bound 2^53 keeps g + 1
  // distinct from g.
  if (f > 20.0 && f - g < 1000.0 && f < 9007199254740992.0) {
    // Bring g within 1 of f, then subtract the asymptotic expansions term by term so that
    // ln g - ln f becomes log1p((g - f) / f).
    double sum = 0.0;
    // Each step uses psi(g) = psi(g + 1) - 1/g. With f = 30 and g = 27.5, g moves to 28.5 and 29.5
    // and stops half a unit below f.
    while (f - g > 1.0) {
      sum = sum - 1.0 / g;
      g = g + 1.0;
    }
    // h lies between -1 and 0, so h / f is small. The two 1/(2x) terms combine into 0.5 h / (g f),
    // which avoids subtracting nearly equal numbers.
    const double h = g - f;
    const double uf = 1.0 / (f * f);
    const double ug = 1.0 / (g * g);
    value = uf * polynomial(kDigammaSeries, uf) + log1pFn(h / f) + 0.5 * h / (g * f) + sum -
            ug * polynomial(kDigammaSeries, ug);
  } else {
    int32_t statusG = kSpecialOk;
    int32_t statusF = kSpecialOk;
    const double psiG = digamma(g, &statusG);
    const double psiF = digamma(f, &statusF);
    if (statusG != kSpecialOk || statusF != kSpecialOk) {
      // A failure also returns 0, as nearly equal arguments do, so only status tells them apart.
      setStatus(status, kSpecialFailed);
      return 0.0;
    }
    value = psiG - psiF;
  }
  return a > b ? -value : value;
}

double trigamma(double x, int32_t* status) {
  constexpr double kN6[6] = {0.16628453574995825,
                             0.0993741848240434,
                             0.0223858766303939,
                             0.002253271559834363,
                             8.552400851648394e-05,
                             -1.3926211662443963e-15};
  constexpr double kD6[6] = {1.0,
                             0.7635231680342955,
                             0.23383445541222814,
                             0.035912632976248214,
                             0.002766415611841837,
                             8.552400846207363e-05};
  setStatus(status, kSpecialOk);
  double reflection = 0.0;
  double a = x;
  const bool reflected = x < 0.5;
  if (reflected) {
    // Reflection psi'(x) = (pi / sin(pi x))^2 - psi'(1 - x).
    const double s = std::sin(kPi * x);
    // sin(pi x) vanishes at zero and the negative integers, which are the poles. There the
    // function returns a large negative number and reports failure, unlike digamma, which returns
    // the missing value.
    if (std::fabs(s) < 1e-12) {
      setStatus(status, kSpecialFailed);
      return -1e35;
    }
    reflection = (kPi / s) * (kPi / s);
    a = 1.0 - x;
  }
  double value;
  // For so large an argument the leading term is the whole result, and c * c below would underflow
  // for the largest ones.
  if (a > 1e35) {
    value = 1.0 / a;
  } else if (a > 25.0) {
    const double c = 1.0 / a;
    const double d = c * c;
    value =
        c *
        (1.0 +
         c * (0.5 + c * (0.16666666666666666 +
                         d * (-0.03333333333333333 +
                              d * (0.023809523809523808 +
                                   d * (-0.03333333333333333 +
                                        d * (0.07575757575757576 - 0.2531135531135531 * d)))))));
  } else {
    double sum = 0.0;
    // psi'(a) = psi'(a + 1) + 1/a^2, so the term is added before a moves up.
    while (a < 6.0) {
      sum = sum + 1.0 / (a * a);
      a = a + 1.0;
    }
    // The body runs at least once and leaves a in [5, 6), the range on which the rational is used.
    // For a = 3 the loop above adds 1/9, 1/16 and 1/25 to reach 6, then this one steps back to 5
    // and takes 1/25 off again.
    do {
      a = a - 1.0;
      sum = sum - 1.0 / (a * a);
    } while (a >= 6.0);
    // t therefore lies in [-1.5, -0.5). At a = 5.5, t = -1 and the rational gives about 0.1993,
    // which is psi'(5.5).
    const double t = a - 6.5;
    value = polynomial(kN6, t) / polynomial(kD6, t) + sum;
  }
  return reflected ? reflection - value : value;
}

}  // namespace clustfit::families
