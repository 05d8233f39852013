// Special functions against reference values computed with mpmath 1.2.1 in 40-digit arithmetic
// (mp.exp, mp.ncdf, mp.erfinv, mp.npdf, mp.log1p, mp.loggamma, mp.digamma, mp.psi(1, x),
// mp.gammainc, mp.power) at the double nearest each argument, and tables of invalid inputs.
// Tolerances are 1e-14 relative where the algorithm is that accurate; looser ones say why.
#include "engine/families/special_functions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "include/clustfit/status.h"

namespace clustfit::families {
namespace {

constexpr double kEps = 1.110223024625157e-16;

struct ValueCase {
  double x;
  double expected;
};

struct PairCase {
  double a;
  double b;
  double expected;
};

void expectRelative(double actual, double expected, double tolerance) {
  const double scale = std::fabs(expected) > 0.0 ? std::fabs(expected) : 1.0;
  EXPECT_LE(std::fabs(actual - expected), tolerance * scale)
      << "actual " << actual << " expected " << expected;
}

TEST(ExpFn, MatchesReference) {
  // mp.exp. The reduction x - ln2 * n uses ln 2 rounded to one double, whose error grows with n,
  // giving about 1e-16 |x| relative.
  const std::vector<ValueCase> cases = {
      {1e-10, 1.0000000001},
      {0.1, 1.1051709180756476309},
      {0.5, 1.6487212707001281468},
      {1, 2.7182818284590452354},
      {2.5, 12.182493960703473438},
      {10, 22026.465794806716517},
      {-0.5, 0.6065306597126334236},
      {-1, 0.3678794411714423216},
      {-10, 4.5399929762484851536e-5},
      {37.3, 1.581918754916469957e+16},
      {100, 2.6881171418161354484e+43},
      {-100, 3.720075976020835963e-44},
      {300, 1.9424263952412559366e+130},
      {-500, 7.1245764067412855315e-218},
      {700, 1.0142320547350045095e+304},
      {709.78, 1.7928227943945156209e+308},
      {-708.39, 2.2394014988804678445e-308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(expFn(c.x), c.expected, 2e-16 + 1e-16 * std::fabs(c.x));
  }
}

TEST(ExpFn, ThresholdsGiveExactValues) {
  EXPECT_EQ(expFn(-708.4), 0.0);
  EXPECT_EQ(expFn(-1000.0), 0.0);
  EXPECT_EQ(expFn(1e-20), 1.0);
  EXPECT_EQ(expFn(-2e-20), 1.0);
  EXPECT_EQ(expFn(0.0), 1.0);
}

TEST(ExpFn, OverflowRaisesTheOverflowException) {
  std::feclearexcept(FE_ALL_EXCEPT);
  const double value = expFn(709.79);
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  EXPECT_EQ(value, std::numeric_limits<double>::infinity());
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_TRUE(std::isfinite(expFn(709.7)));
  EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW));
}

// The previous expFn, kept here only as the reference of the sweep below: the same reduction
// with trunc and ldexp where expFn now truncates by conversion and scales through the exponent
// bits.
double previousExpFnWithLdexp(double x) {
  if (x > 709.78271289339) return std::numeric_limits<double>::infinity();
  if (x < -708.3964185) return 0.0;
  if (std::fabs(x) < 2.710505e-20) return 1.0;
  double n = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0.0) n = -n;
  const double g = x - 0.6931471805599453 * n;
  const double z = g * g;
  const double p = g * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
  const double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
  return std::ldexp(0.5 + p / (q - p), static_cast<int>(n) + 1);
}

uint64_t bitsOf(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

TEST(ExpFn, BitIdenticalToThePreviousImplementation) {
  std::vector<double> xs;
  // A grid of step 2^-12 over the whole finite range, both thresholds included.
  for (double x = -708.3964185; x <= 709.78271289339; x += 0x1p-12) xs.push_back(x);
  // A few ulps around every rounding point (k + 1/2) ln 2 of the reduction and every multiple
  // of ln 2, where n and the exponent change.
  for (int k = -1023; k <= 1024; ++k) {
    for (double centre : {(k + 0.5) * 0.6931471805599453, k * 0.6931471805599453}) {
      double x = centre;
      for (int step = 0; step < 4; ++step) x = std::nextafter(x, -HUGE_VAL);
      for (int step = 0; step < 9; ++step, x = std::nextafter(x, HUGE_VAL)) xs.push_back(x);
    }
  }
  // The thresholds, the edge of the exactly-1 band, and tiny arguments.
  for (double centre : {-708.3964185, 709.78271289339, 2.710505e-20, -2.710505e-20}) {
    double x = centre;
    for (int step = 0; step < 16; ++step) x = std::nextafter(x, -HUGE_VAL);
    for (int step = 0; step < 33; ++step, x = std::nextafter(x, HUGE_VAL)) xs.push_back(x);
  }
  for (double x = 1e-19; x < 1.0; x *= 1.01) {
    xs.push_back(x);
    xs.push_back(-x);
  }
  int64_t differing = 0;
  for (double x : xs) {
    const uint64_t now = bitsOf(expFn(x));
    const uint64_t before = bitsOf(previousExpFnWithLdexp(x));
    if (now != before && differing++ < 10) {
      ADD_FAILURE() << "x = " << x << ": " << now << " before " << before;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << xs.size() << " arguments";
}

// SIGFPE; under the address sanitizer, which catches the signal, its FPE report and exit 1.
bool diedOfFloatingPointTrap(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGFPE;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(ExpFnDeathTest, OverflowTrapsWhenEnabled) {
  // Libraries linked into the binary start threads at load time; plain fork would warn.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        feenableexcept(FE_OVERFLOW);
        volatile double sink = expFn(709.79);
        (void)sink;
        std::_Exit(0);
      },
      diedOfFloatingPointTrap,
      "");
}

TEST(PowerWithStatus, MatchesReference) {
  // mp.power. Integer exponents take repeated squaring, whose rounding grows with log2 |b|.
  const std::vector<PairCase> cases = {
      {1.5, 2.5, 2.7556759606310753605},
      {10, 0.5, 3.162277660168379332},
      {3, 0.3333333333333333, 1.442249570307408353},
      {0.7, 100, 3.2344765096247374714e-16},
      {10, 300, 1.0e+300},
      {10, -300, 1.0e-300},
      {7, 50, 1.7984650426474121466e+42},
      {7, 51, 1.2589255298531885026e+43},
      {1.1, 7000, 5.6078463724197335697e+289},
      {2.5, -7.25, 0.0013029715620119358098},
      {-3, 31, -6.17673396283947e+14},
      {1e-3, 7, 1.0000000000000001457e-21},
      {123.456, 3, 1.8816402952028161404e+6},
      {-1.7, -11, -0.0029178426283265841918},
      {0.999, -1000.5, 2.7210030582675378917},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " ^ " << c.b);
    int32_t status = -1;
    expectRelative(powerWithStatus(c.a, c.b, &status), c.expected, 2e-15);
    EXPECT_EQ(status, kPowerOk);
  }
}

TEST(PowerWithStatus, ExactAndLimitingCases) {
  struct Case {
    double a;
    double b;
    double expected;
  };
  const std::vector<Case> cases = {
      {-2, 3, -8},  // repeated squaring, odd exponent keeps the sign
      {-2, 4, 16},
      {-2, -3, -0.125},
      {2, 10, 1024},
      {2, -10, 0.0009765625},
      {0, 2.5, 0},
      {5, 0, 1},
      {-5, 0, 1},
      {-7.25, 1, -7.25},
      {-1, 7, -1},
      {-1, 8, 1},
      {1, 1e300, 1},
      {0.5, 1e200, 0},
      {2, -1e200, 0},
      {0.5, 2000, 0},
      {2, -1074, 0},  // underflow below e^-708.3964185
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " ^ " << c.b);
    int32_t status = -1;
    EXPECT_EQ(powerWithStatus(c.a, c.b, &status), c.expected);
    EXPECT_EQ(status, kPowerOk);
  }
}

TEST(PowerWithStatus, InvalidInputsGiveStatusAndMissing) {
  struct Case {
    double a;
    double b;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {-8, 1.0 / 3.0, kPowerNegativeBase},
      {-2, 0.5, kPowerNegativeBase},
      {-2, 3e9, kPowerNegativeBase},  // too large to tell integer from not
      {0, -1, kPowerZeroBase},
      {0, 0, kPowerZeroBase},
      {10, 400, kPowerOverflow},
      {0.1, -400, kPowerOverflow},
      {2, 1e200, kPowerOverflow},
      {0.5, -1e200, kPowerOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " ^ " << c.b);
    int32_t status = -1;
    EXPECT_TRUE(isMissing(powerWithStatus(c.a, c.b, &status)));
    EXPECT_EQ(status, c.status);
  }
}

TEST(NormalCdf, MatchesReference) {
  // mp.ncdf. In the tails the exponent -x^2/2 is itself rounded before expFn, so the relative
  // error grows like eps x^2.
  const std::vector<ValueCase> cases = {
      {1e-8, 0.50000000398942280401},
      {0.3, 0.61791142218895263307},
      {-0.3, 0.38208857781104736693},
      {0.66, 0.74537308532866386236},
      {-0.67, 0.25142889509531010155},
      {0.7, 0.75803634777692697138},
      {1, 0.84134474606854294859},
      {-1, 0.15865525393145705141},
      {1.959963984540054, 0.97499999999999998912},
      {-1.959963984540054, 0.025000000000000010876},
      {2.5, 0.99379033467422386483},
      {-3, 0.0013498980316300945267},
      {4, 0.99996832875816688008},
      {-5, 2.8665157187919391167e-7},
      {5.7, 0.99999999400962859894},
      {-5.7, 5.9903714010635281878e-9},
      {6, 0.99999999901341235496},
      {-7, 1.2798125438858350044e-12},
      {8, 0.9999999999999993779},
      {-8.5, 9.4795348222033183542e-18},
      {-10, 7.619853024160526066e-24},
      {-15, 3.6709661993127508858e-51},
      {-20, 2.7536241186062336951e-89},
      {-26, 2.4760633155033892858e-149},
      {-30, 4.9067139271481870595e-198},
      {-37.5, 4.6053530095819548438e-308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(normalCdf(c.x), c.expected, 4.5e-16 * (1.0 + 0.5 * c.x * c.x));
  }
}

TEST(NormalCdf, ExactValues) {
  EXPECT_EQ(normalCdf(0.0), 0.5);
  EXPECT_EQ(normalCdf(-40.0), 0.0);
  EXPECT_EQ(normalCdf(40.0), 1.0);
  EXPECT_EQ(normalCdf(-1e300), 0.0);
}

TEST(NormalQuantile, RationalBranchMatchesReference) {
  // sqrt(2) mp.erfinv(2p - 1). Near p = 1/2, t = sqrt(-2 ln p) - sqrt(2 ln 2) cancels, leaving
  // an absolute error of a few eps.
  const std::vector<ValueCase> cases = {
      {0.5000001, 2.5066282733116483012e-7}, {0.51, 0.025068908258711058033},
      {0.6, 0.25334710313579974132},         {0.75, 0.6744897501960817432},
      {0.9, 1.2815515655446005935},          {0.95, 1.6448536269514722843},
      {0.975, 1.9599639845400538556},        {0.99, 2.3263478740408407676},
      {0.995, 2.5758293035489004539},        {0.999, 3.0902323061678132778},
      {0.9999999, 5.1993375822906610937},    {0.4, -0.25334710313579974132},
      {0.25, -0.6744897501960817432},        {0.1, -1.2815515655446004353},
      {0.05, -1.644853626951472688},         {0.025, -1.9599639845400542118},
      {0.0100001, -2.3263441220136002482},   {0.01, -2.3263478740408410931},
      {0.00999, -2.3267232422562444382},     {0.001, -3.0902323061678135354},
      {1e-5, -4.2648907939228246102},        {1e-8, -5.6120012441747887279},
      {1e-12, -7.0344838253011319326},       {1e-15, -7.9413453261709967713},
      {1e-16, -8.2220822161304356152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(normalQuantile(c.x), c.expected, 1e-14 * std::fabs(c.expected) + 4 * kEps);
  }
}

TEST(NormalQuantile, NewtonTailBranchMatchesReference) {
  // Root of ln mp.ncdf(z) = ln p by mp.findroot. The iteration stops once ln Phi is within
  // 1e-12 |ln p|, so z is good to about 1e-12 relative.
  const std::vector<ValueCase> cases = {
      {9.9e-17, -8.2232871562020751258},
      {1e-20, -9.2623400897984075796},
      {1e-50, -14.933337534788488981},
      {1e-100, -21.273453560965324294},
      {1e-200, -30.205594179579643063},
      {1e-300, -37.047096299361199237},
      {4.9406564584124654e-324, -38.467405617144346251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(normalQuantile(c.x), c.expected, 1e-12);
  }
}

TEST(NormalQuantile, EndpointsAndSentinels) {
  EXPECT_EQ(normalQuantile(0.0), -37.64030867301702);
  EXPECT_EQ(normalQuantile(1.0), 7.941345326170997);
  EXPECT_EQ(normalQuantile(0.5), 0.0);
  // A negative probability never satisfies the Newton test: the iteration limit is reached.
  EXPECT_EQ(normalQuantile(-1e-3), -37.51776241585513);
}

TEST(NormalLogTails, MatchesReference) {
  // ln mp.ncdf(x), ln mp.ncdf(-x) (through mp.log1p where they are near 0) and ln mp.npdf(x).
  struct Case {
    double x;
    double logCdf;
    double logUpperTail;
    double logDensity;
  };
  const std::vector<Case> cases = {
      {0, -0.69314718055994530942, -0.69314718055994530942, -0.91893853320467274178},
      {0.3, -0.48141016158848120517, -0.96210281816885065666, -0.96393853320467273845},
      {-2, -3.7831843336820319488, -0.023012909328963488465, -2.9189385332046727418},
      {-3, -6.6077262215103495433, -0.0013508099647481937988, -5.4189385332046727418},
      {3, -0.0013508099647481937988, -6.6077262215103495433, -5.4189385332046727418},
      {-4.99, -15.01318171768932103, -3.0189650809159464801e-7, -13.368988533204673805},
      {5, -2.8665161296376359338e-7, -15.064998393988725736, -13.418938533204672742},
      {-5, -15.064998393988725736, -2.8665161296376359338e-7, -13.418938533204672742},
      {6, -9.8658764552437573169e-10, -20.736768949974705655, -18.918938533204672742},
      {-6, -20.736768949974705655, -9.8658764552437573169e-10, -18.918938533204672742},
      {9.26, -1.0221610594963137324e-20, -46.029782788053642073, -43.792738533204670768},
      {-20, -203.91715537109726394, -2.7536241186062336951e-89, -200.91893853320467274},
      {-35, -616.97510126192251347, -1.124910706472406244e-268, -613.41893853320467274},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    NormalLogTails tails{};
    ASSERT_EQ(normalLogTails(c.x, &tails), kSpecialOk);
    // The value near 0 is -T for a tail T computed through expFn at ln T: its relative error
    // is that of expFn, about 1e-16 |ln T|.
    const double logT = std::fmin(c.logCdf, c.logUpperTail);
    expectRelative(tails.logCdf, c.logCdf, 1e-14 + 1e-16 * std::fabs(logT));
    expectRelative(tails.logUpperTail, c.logUpperTail, 1e-14 + 1e-16 * std::fabs(logT));
    expectRelative(tails.logDensity, c.logDensity, 1e-15);
  }
}

TEST(MillsRatio, MatchesReference) {
  // mp.ncdf(-x) / mp.npdf(x). Below 5 the ratio is expFn(x^2/2 + ...) Phi(-x), which carries
  // expFn's error of about 1e-16 x^2/2.
  const std::vector<ValueCase> cases = {
      {-12, 4.6589991499869441641e+31},
      {-10, 1.2996129473592022903e+22},
      {-3, 225.33489622034912058},
      {0, 1.2533141373155002512},
      {2, 0.42136922928805447322},
      {4.9, 0.19647027013335610701},
      {5, 0.19280810471531576488},
      {5.5, 0.17632298575710270488},
      {9.26, 0.10677363407947358841},
      {30, 0.033296419072497213382},
      {1000, 9.99999000002999985e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t status = -1;
    expectRelative(millsRatio(c.x, &status), c.expected, 1e-14 + 2e-16 * c.x * c.x);
    EXPECT_EQ(status, kSpecialOk);
  }
}

TEST(Log1pFn, MatchesReference) {
  // mp.log1p; above |x| = 1/32 it is ln(1 + x), which rounds 1 + x first.
  const std::vector<ValueCase> cases = {
      {-0.5, -0.69314718055994530942},
      {-0.03125, -0.031748698314580301157},
      {-0.03, -0.030459207484708544775},
      {-1e-5, -1.0000050000333336651e-5},
      {-1e-12, -1.0000000000004999799e-12},
      {1e-300, 1.0000000000000000251e-300},
      {1e-10, 9.9999999995000003644e-11},
      {0.001, 9.9950033308353318761e-4},
      {0.0312, 0.030723172642840578404},
      {0.03125, 0.030771658666753688371},
      {0.04, 0.03922071315328129707},
      {1, 0.69314718055994530942},
      {100, 4.6151205168412594509},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(log1pFn(c.x), c.expected, 2e-15);
  }
}

TEST(StirlingCorrection, MatchesReference) {
  // mp.loggamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)).
  const std::vector<ValueCase> cases = {
      {15, 0.005554733551962801371},
      {20, 0.0041663196919969224575},
      {33.3, 0.0025024272964210917448},
      {100, 8.3333055563491468338e-4},
      {1e4, 8.3333333305555555635e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(stirlingCorrection(c.x), c.expected, 1e-14);
  }
}

TEST(LogGamma, MatchesReference) {
  // mp.loggamma.
  const std::vector<ValueCase> cases = {
      {1e-300, 690.77552789821370518},     {1e-10, 23.025850929882735237},
      {1e-3, 6.9071788853838536617},       {0.1, 2.252712651734205902},
      {0.25, 1.2880225246980774574},       {0.75, 0.20328095143129537148},
      {0.9, 0.066376239734742954426},      {1.0000001, -5.772155829918507097e-8},
      {1.2, -0.085374090003315836884},     {1.4999, -0.12078588195849393823},
      {1.5001, -0.12077858396397448928},   {1.7, -0.095807697407065873788},
      {1.99, -0.0041955290887916687019},   {2.0000001, 4.2278436665324979232e-8},
      {2.5, 0.28468287047291915963},       {3, 0.69314718055994530942},
      {3.3, 0.98709857789473440406},       {4.5, 2.4537365708424422205},
      {5.25, 3.5613759103866969369},       {7.7, 7.9265413562690047789},
      {10, 12.801827480081469611},         {12.5, 18.734347511936445702},
      {14.9, 24.9241320022172783},         {15, 25.1912211827386815},
      {15.1, 25.458999750992663083},       {20, 39.339884187199494036},
      {33.3, 82.603723581654943008},       {100, 359.13420536957539878},
      {1e3, 5905.2204232091812118},        {1e6, 1.281550456914761166e+7},
      {1e10, 2.2025850928881058147e+11},   {1e15, 3.353877639491066891e+16},
      {1e100, 2.2925850929940457206e+102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectRelative(logGamma(c.x), c.expected, 1e-14);
  }
}

TEST(LogGamma, ExactValuesAndSentinel) {
  EXPECT_EQ(logGamma(1.0), 0.0);
  EXPECT_EQ(logGamma(2.0), 0.0);
  EXPECT_NEAR(logGamma(0.5), std::log(std::sqrt(3.141592653589793)), 2 * kEps);
  EXPECT_EQ(logGamma(1.5), -0.12078223763524522);
  for (double x : {0.0, -1.0, -2.5, 1e-310, -1e300}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(logGamma(x), -99.0);
  }
}

TEST(Digamma, MatchesReference) {
  // mp.digamma. Near the zero of psi at 1.4616... the error is absolute, a few eps.
  const std::vector<ValueCase> cases = {
      {1e-8, -1.0000000057721564636e+8}, {0.1, -10.423754940411076232},
      {0.3, -3.5025242222001331249},     {0.5, -1.9635100260214234794},
      {0.9, -0.7549269499470513492},     {1, -0.57721566490153286061},
      {1.2, -0.28903989659218835183},    {1.5, 0.036489973978576520559},
      {1.9, 0.35618416116405965812},     {2, 0.42278433509846713939},
      {2.5, 0.70315664064524318723},     {3.7, 1.1671535393615114409},
      {5, 1.5061176684318004727},        {10.3, 2.2828154464391226655},
      {19.9, 2.9653837242676785756},     {20, 2.9705239922421490509},
      {20.1, 2.9756379786475405293},     {35, 3.5409943255438998981},
      {100, 4.6001618527380874002},      {1e5, 11.512920464961895087},
      {1e10, 23.02585092989045684},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t status = -1;
    EXPECT_NEAR(digamma(c.x, &status), c.expected, 1e-14 * std::fabs(c.expected) + 2 * kEps);
    EXPECT_EQ(status, kSpecialOk);
  }
}

TEST(Digamma, ReflectionMatchesReference) {
  // mp.digamma. The reflection evaluates sin and cos at the rounded product pi x, whose error
  // grows with |x|.
  const std::vector<ValueCase> cases = {
      {-0.5, 0.036489973978576520559},
      {-0.25, 2.9141391202135278304},
      {-1.5, 0.70315664064524318723},
      {-2.7, -1.1153471291406896119},
      {-10.5, 2.3982391295357816134},
      {-100.3, 6.895643124860435035},
      {0.25, -4.2274535333762654081},
      {0.49, -2.013716050695126089},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t status = -1;
    expectRelative(digamma(c.x, &status), c.expected, 1e-14 + 4e-16 * std::fabs(c.x));
    EXPECT_EQ(status, kSpecialOk);
  }
  int32_t status = -1;
  EXPECT_NEAR(digamma(1.0, &status), -0.5772156649015329, 2 * kEps);  // minus Euler's constant
}

TEST(Digamma, PolesGiveStatusAndMissing) {
  for (double x : {0.0, -1.0, -2.0, -2.0 + 1e-13, -7.0 - 5e-12, -1e10, -3e9, -1e300}) {
    SCOPED_TRACE(x);
    int32_t status = -1;
    EXPECT_TRUE(isMissing(digamma(x, &status)));
    EXPECT_EQ(status, kSpecialFailed);
  }
}

TEST(DigammaDiff, MatchesReference) {
  // mp.digamma(a) - mp.digamma(b).
  const std::vector<PairCase> cases = {
      {5, 3, 0.58333333333333333333},
      {3, 5, -0.58333333333333333333},
      {25, 21, 0.17821852060982495765},
      {21.5, 25.3, -0.16629449767001125229},
      {100.5, 100, 0.0050124998437578116701},
      {30, 1020, -3.5426294974169697782},
      {1030, 30, 3.5523904330953010043},
      {1e6, 1000000.5, -5.0000012499999999998e-7},
      {1000999.0, 1e6, 9.985018305871940923e-4},
      {0.5, 0.25, 2.2639435073548419286},
      {2.5, -0.5, 0.66666666666666666667},
      {100000003.25, 1e8, 3.2499999634375006703e-8},
      {1.5, 1e9, -20.686775862467834636},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    int32_t status = -1;
    expectRelative(digammaDiff(c.a, c.b, &status), c.expected, 1e-14);
    EXPECT_EQ(status, kSpecialOk);
  }
}

TEST(DigammaDiff, EqualArgumentsAndPoles) {
  int32_t status = -1;
  EXPECT_EQ(digammaDiff(7.25, 7.25, &status), 0.0);
  EXPECT_EQ(status, kSpecialOk);
  EXPECT_EQ(digammaDiff(1e16, 1e16 - 1000, &status), 0.0);  // within 1e-12 relative
  for (const auto& [a, b] : std::vector<std::pair<double, double>>{{-2, 3}, {3, -2}, {0, 0.5}}) {
    SCOPED_TRACE(testing::Message() << a << ", " << b);
    status = -1;
    EXPECT_EQ(digammaDiff(a, b, &status), 0.0);
    EXPECT_EQ(status, kSpecialFailed);
  }
}

TEST(Trigamma, MatchesReference) {
  // mp.psi(1, x).
  const std::vector<ValueCase> cases = {
      {1e-8, 1.0000000000000001226e+16}, {0.1, 101.4332991507927477},
      {0.3, 12.245364546107731301},      {0.5, 4.9348022005446793094},
      {0.9, 1.9225399594772034454},      {1, 1.6449340668482264365},
      {1.5, 0.93480220054467930942},     {2, 0.64493406684822643647},
      {3.3, 0.35350154184106183225},     {4.9, 0.22631146419168000636},
      {5, 0.22132295573711532536},       {5.5, 0.19934238698962765913},
      {6, 0.18132295573711532536},       {6.5, 0.16628453574995823764},
      {7, 0.15354517795933754758},       {10, 0.10516633568168574612},
      {15, 0.068938227847683806226},     {24.9, 0.040977873395220603385},
      {25, 0.040810663257225579187},     {25.1, 0.040644811988205811851},
      {40, 0.025315103841291028158},     {100, 0.010050166663333571395},
      {1e4, 1.0000500016666666633e-4},   {1e10, 1.00000000005e-10},
      {1e36, 9.9999999999999995758e-37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t status = -1;
    expectRelative(trigamma(c.x, &status), c.expected, 1e-14);
    EXPECT_EQ(status, kSpecialOk);
  }
}

TEST(Trigamma, ReflectionMatchesReference) {
  // mp.psi(1, x); the reflection's sin(pi x) carries the rounding of pi x (see digamma).
  const std::vector<ValueCase> cases = {
      {-0.5, 8.9348022005446793094},
      {-0.25, 18.541879647671606498},
      {-1.5, 9.3792466449891237539},
      {-2.7, 14.769375845132315018},
      {-10.5, 9.7787577398148123845},
      {-100.3, 15.069493149244011019},
      {0.25, 17.197329154507110739},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t status = -1;
    expectRelative(trigamma(c.x, &status), c.expected, 1e-14 + 4e-16 * std::fabs(c.x));
    EXPECT_EQ(status, kSpecialOk);
  }
}

TEST(Trigamma, PolesGiveStatusAndSentinel) {
  for (double x : {0.0, -1.0, -4.0, -4.0 + 1e-14}) {
    SCOPED_TRACE(x);
    int32_t status = -1;
    EXPECT_EQ(trigamma(x, &status), -1e35);
    EXPECT_EQ(status, kSpecialFailed);
  }
}

TEST(IncompleteGamma, MatchesReference) {
  // 1 - Q, Q = mp.gammainc(s, x, inf, regularized=True), prefactor x^(s-1) e^-x / mp.gamma(s).
  // Tolerances per group: 1e-14 by default; shapes below 1 move Q back from shape + 1 by
  // subtracting the prefactor, which cancels (a factor prefactor / Q); large shapes lose
  // about s eps in the logarithm of the prefactor; a prefactor near e^-700 carries expFn's
  // 1e-16 |ln| error; shapes of 1e9 use the Wilson-Hilferty normal approximation.
  struct Case {
    double x;
    double shape;
    double lower;
    double upper;
    double prefactor;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {0.5, 0.5, 0.68268949213708589717, 0.31731050786291410283, 0.4839414490382866996, 1e-14},
      {1e-3, 0.25, 0.19615169838272653538, 0.80384830161727346462, 48.998708201995316325, 1e-14},
      {0.9, 0.75, 0.70798780163360632713, 0.29201219836639367287, 0.34063599931574212805, 1e-14},
      {2, 0.3, 0.97797401917285298559, 0.022025980827147014411, 0.027847808051720490759, 5e-14},
      {5, 0.5, 0.99843459774199745032, 0.0015654022580025496775, 0.0017000733205040683626, 5e-14},
      {0.1, 1, 0.095162581964040431859, 0.90483741803595956814, 0.90483741803595956814, 1e-14},
      {1, 1, 0.6321205588285576784, 0.3678794411714423216, 0.3678794411714423216, 1e-14},
      {3, 1, 0.95021293163213605702, 0.049787068367863942979, 0.049787068367863942979, 1e-14},
      {0.5, 2, 0.090204010431049864594, 0.90979598956895013541, 0.3032653298563167118, 1e-14},
      {2.1, 3.7, 0.20770997967764117982, 0.79229002032235882018, 0.21765555342969906421, 1e-14},
      {9.1, 3.7, 0.98589170746763413014, 0.014108292532365869859, 0.01040226809916724622, 1e-14},
      {30,
       3.7,
       0.99999999976083946517,
       2.3916053483180656554e-10,
       2.1836800147657726815e-10,
       1e-14},
      {50, 10, 0.99999999999874039154, 1.2596084591660907506e-12, 1.0381088918663268629e-12, 1e-14},
      {9, 10, 0.41259175566805859376, 0.58740824433194140624, 0.13175564000952267817, 1e-14},
      {11, 10.5, 0.60049011443875121597, 0.39950988556124878403, 0.11525362689229469442, 1e-14},
      {12, 10.5, 0.70694146874142512494, 0.29305853125857487506, 0.096906174051079479496, 1e-14},
      {95,
       100,
       0.31735681116979999988,
       0.68264318883020000012,
       0.036868671436133712635,
       1e-14 + 400 * kEps},
      {105,
       100,
       0.70024534239115626756,
       0.29975465760884373244,
       0.033636930150208045424,
       1e-14 + 400 * kEps},
      {130,
       100,
       0.99724959163269347372,
       0.002750408367306526277,
       7.1138642944680241945e-4,
       1e-14 + 400 * kEps},
      {70,
       100,
       4.3037259497989085847e-4,
       0.99956962740502010914,
       1.96828767700537296e-4,
       1e-14 + 400 * kEps},
      {700, 2, 1.0, 6.9116332571755993706e-302, 6.9017735806318395997e-302, 700 * 2 * kEps},
      {10050,
       1e4,
       0.69234244070256555786,
       0.30765755929743444214,
       0.0035045628656077901861,
       4e4 * kEps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " shape " << c.shape);
    IncompleteGamma result{};
    ASSERT_EQ(incompleteGamma(c.x, c.shape, &result), kSpecialOk);
    expectRelative(result.lower, c.lower, c.tolerance);
    expectRelative(result.upper, c.upper, c.tolerance);
    expectRelative(result.prefactor, c.prefactor, c.tolerance);
  }
}

TEST(IncompleteGamma, NormalApproximationForHugeShapes) {
  // mp.gammainc at shape 1e9 near its mode; the approximation is good to about 1e-10, its
  // prefactor to s eps.
  struct Case {
    double x;
    double lower;
    double upper;
    double prefactor;
  };
  const std::vector<Case> cases = {
      {1000001000.0, 0.51261775922963928051, 0.48738224077036071949, 1.2609343749299369287e-5},
      {999980000.0, 0.26354669419276145871, 0.73645330580723854129, 1.0329009984758895665e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    IncompleteGamma result{};
    ASSERT_EQ(incompleteGamma(c.x, 1e9, &result), kSpecialOk);
    EXPECT_NEAR(result.lower, c.lower, 1e-9);
    EXPECT_NEAR(result.upper, c.upper, 1e-9);
    EXPECT_EQ(result.lower + result.upper, 1.0);
    expectRelative(result.prefactor, c.prefactor, 4e9 * kEps);
  }
}

TEST(IncompleteGamma, SpecialAndInvalidArguments) {
  struct Case {
    double x;
    double shape;
    int32_t status;
    IncompleteGamma expected;
  };
  const std::vector<Case> cases = {
      {-1, 2, kSpecialFailed, {-2, -2, 0}},
      {1, -0.5, kSpecialFailed, {-2, -2, 0}},
      {3, 0, kSpecialOk, {1, 0, 0}},
      {0, 1, kSpecialOk, {0, 1, 1}},
      {0, 2.5, kSpecialOk, {0, 1, 0}},
      {1000, 3, kSpecialOk, {1, 0, 0}},  // Q below the smallest double
      // Legendre's fraction needs about sqrt(shape) steps just above a huge mode: over 1000.
      {1e8 + 1, 1e8, kSpecialFailed, {-2, -2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " shape " << c.shape);
    IncompleteGamma result{};
    EXPECT_EQ(incompleteGamma(c.x, c.shape, &result), c.status);
    EXPECT_EQ(result.lower, c.expected.lower);
    EXPECT_EQ(result.upper, c.expected.upper);
    EXPECT_EQ(result.prefactor, c.expected.prefactor);
  }
}

TEST(ChiSquareUpperTail, MatchesReference) {
  // mp.gammainc(df/2, x/2, inf, regularized=True). One degree of freedom has shape 1/2, which
  // is moved from 3/2 by subtracting a prefactor about x times larger than the tail.
  struct Case {
    double x;
    double df;
    double expected;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {3.841458820694124, 1, 0.050000000000000057435, 3e-14},
      {5.991464547107979, 2, 0.050000000000000073572, 1e-14},
      {0.1, 1, 0.75182963404584927583, 1e-14},
      {1, 1, 0.31731050786291410283, 1e-14},
      {10, 3, 0.018566135463043233303, 5e-14},
      {20, 5, 0.0012497305630313754119, 1e-13},
      {100, 20, 1.2596084591660907506e-12, 1e-14},
      {0.01, 10, 0.99999999999997406661, 1e-14},
      {50, 1, 1.5374597944280348502e-12, 1e-13},
      {7.5, 7.5, 0.43128944046089528663, 1e-14},
      {250, 200, 0.0093791316688260961072, 1e-14 + 400 * kEps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " df " << c.df);
    expectRelative(chiSquareUpperTail(c.x, c.df), c.expected, c.tolerance);
  }
  EXPECT_NEAR(chiSquareUpperTail(3.841459, 1), 0.05, 1e-7);
}

TEST(ChiSquareUpperTail, FailuresGiveMissing) {
  EXPECT_TRUE(isMissing(chiSquareUpperTail(-1, 2)));
  EXPECT_TRUE(isMissing(chiSquareUpperTail(1, -2)));
  EXPECT_TRUE(isMissing(chiSquareUpperTail(2e8 + 2, 2e8)));
  EXPECT_EQ(chiSquareUpperTail(0, 3), 1.0);
}

}  // namespace
}  // namespace clustfit::families
