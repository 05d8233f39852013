// Vector kernels and the BLAS floating-point guard.
#include "engine/linalg/vector_kernels.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <limits>
#include <vector>

#include "engine/linalg/blas_guard.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

// Checks packed symmetric indexing, the vector kernels, and how floating-point exceptions inside
// BLAS-backed calls reach the caller. The kernel tests compare against known or elementwise
// results, with lengths chosen on both sides of the switches between inline code, BLAS and memcpy.
// The guard tests clear the sticky exception flags, run a kernel, then read the flags, the trap
// code or the MXCSR mask bits. Their fixture saves and restores the environment, because traps
// left enabled would carry over into later tests.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PackedIndex, EitherOrderAndOrigin) {
  // Row 5 starts at 5*6/2 = 15 and column 2 lands on 17; the larger index acts as the row in
  // either argument order.
  EXPECT_EQ(packed_index(2, 5), 17);
  EXPECT_EQ(packed_index(5, 2), 17);
  EXPECT_EQ(packed_index(0, 0), 0);
  EXPECT_EQ(packed_index(3, 3), 9);  // diagonal of row 3 at 3*(3+3)/2
}

TEST(PackedSwap, SwapsFullSymmetricIndices) {
  const int32_t n = 5;
  std::vector<double> a(static_cast<size_t>(packed_size(n)));
  // A value encodes its own position, so (3, 1) and (1, 3) both give 31 and a misplaced element
  // shows where it came from.
  auto value = [](int32_t i, int32_t j) { return 10.0 * std::max(i, j) + std::min(i, j); };
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      a[packed_index(i, j)] = value(i, j);
    }
  }
  packed_swap(a.data(), 3, 1, n);
  // With 1 and 3 exchanged, position (4, 1) must hold what was at (4, 3), which is 43.
  auto perm = [](int32_t i) { return i == 1 ? 3 : (i == 3 ? 1 : i); };
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      EXPECT_EQ(a[packed_index(i, j)], value(perm(i), perm(j))) << i << "," << j;
    }
  }
}

TEST(VecAxpy, InPlaceWithZeroAlphaIgnoresNaN) {
  std::vector<double> y = {1.0, 2.0, 3.0, 4.0};
  // 0 * NaN is NaN, so using x at all would show up in y.
  const std::vector<double> x = {kNaN, kNaN, kNaN, kNaN};
  vec_axpy(y.data(), y.data(), x.data(), 4, 0.0);
  EXPECT_EQ(y, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
}

TEST(VecAxpy, ZeroAlphaCopiesYOnBothCopyPaths) {
  // 12 is the last length copied by the loop and 13 the first copied by memcpy.
  for (int32_t n : {12, 13}) {
    std::vector<double> y(n);
    std::vector<double> x(n, kNaN);
    std::vector<double> z(n, -1.0);
    for (int32_t i = 0; i < n; ++i) {
      y[i] = 0.5 * i - 3.0;
    }
    vec_axpy(z.data(), y.data(), x.data(), n, 0.0);
    EXPECT_EQ(z, y) << "n = " << n;
  }
}

TEST(VecAxpy, TableOfUpdates) {
  struct Case {
    const char* name;
    int32_t n;
    double alpha;
  };
  // The finite cases have exactly representable results, such as 0.25 * 7 + 4 = 5.75 for the last
  // element of "blas", so exact comparison holds even if the library fuses multiply and add.
  for (const Case& c : {Case{"one", 1, 2.5},
                        Case{"two", 2, -1.5},
                        Case{"blas", 7, 0.25},
                        Case{"nan alpha", 3, kNaN}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(c.n);
    std::vector<double> y(c.n);
    for (int32_t i = 0; i < c.n; ++i) {
      x[i] = 1.0 + i;
      y[i] = 10.0 - i;
    }
    std::vector<double> z(c.n);
    vec_axpy(z.data(), y.data(), x.data(), c.n, c.alpha);
    std::vector<double> inPlace = y;
    vec_axpy(inPlace.data(), inPlace.data(), x.data(), c.n, c.alpha);
    std::vector<double> aliasX = x;
    // Here the output aliases the scaled input, which takes the plain loop and not the in-place
    // path.
    vec_axpy(aliasX.data(), y.data(), aliasX.data(), c.n, c.alpha);
    for (int32_t i = 0; i < c.n; ++i) {
      const double expected = c.alpha * x[i] + y[i];
      // NaN does not compare equal to itself, so this case needs isnan.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(z[i]) && std::isnan(inPlace[i]) && std::isnan(aliasX[i]));
      } else {
        EXPECT_EQ(z[i], expected);
        EXPECT_EQ(inPlace[i], expected);
        EXPECT_EQ(aliasX[i], expected);
      }
    }
  }
}

TEST(VecAdd, InPlaceAndElementwise) {
  // In place, lengths 1 and 2 take the inline branches and 5 goes to BLAS.
  for (int32_t n : {1, 2, 5}) {
    std::vector<double> x(n);
    std::vector<double> y(n);
    for (int32_t i = 0; i < n; ++i) {
      x[i] = i + 0.5;
      y[i] = 2.0 * i - 1.0;
    }
    std::vector<double> z(n);
    vec_add(z.data(), x.data(), y.data(), n);
    std::vector<double> inPlace = x;
    vec_add(inPlace.data(), inPlace.data(), y.data(), n);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(z[i], x[i] + y[i]);
      EXPECT_EQ(inPlace[i], x[i] + y[i]);
    }
  }
}

TEST(VecScale, ZeroAlphaKeepsNaN) {
  std::vector<double> x = {1.0, kNaN, -2.0};
  vec_scale(x.data(), x.data(), 3, 0.0);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_TRUE(std::isnan(x[1]));
  // 0.0 * -2.0 is negative zero; the check accepts either sign because -0.0 == 0.0.
  EXPECT_EQ(x[2], -0.0);
}

TEST(VecDot, EmptyIsZero) {
  // The null pointers show that a length of 0 reads neither array.
  EXPECT_EQ(vec_dot(nullptr, nullptr, 0), 0.0);
  EXPECT_EQ(vec_dot_strided(nullptr, 1, nullptr, 1, 0), 0.0);
  EXPECT_EQ(vec_sum(nullptr, 0), 0.0);
}

TEST(VecDot, AddsProductsInPairs) {
  // Sequentially 1e16 + 1 - 1e16 + 1 gives 1; pairwise (1e16 + 1) + (-1e16 + 1) rounds both
  // pair sums back to +-1e16 and gives 0.
  const std::vector<double> x = {1e16, 1.0, -1e16, 1.0};
  const std::vector<double> ones(4, 1.0);
  EXPECT_EQ(vec_dot(x.data(), ones.data(), 4), 0.0);
  const std::vector<double> odd = {1.0, 2.0, 3.0};
  // The pair gives 1 + 4 = 5, and the odd last product 9 brings it to 14.
  EXPECT_EQ(vec_dot(odd.data(), odd.data(), 3), 14.0);
}

TEST(VecDot, StridedMatchesPlainSum) {
  // The 9.0 elements lie between the strides; reading one would change the expected 32.
  const std::vector<double> x = {1.0, 9.0, 2.0, 9.0, 3.0};
  const std::vector<double> y = {4.0, 5.0, 6.0};
  EXPECT_EQ(vec_dot_strided(x.data(), 2, y.data(), 1, 3), 1.0 * 4.0 + 2.0 * 5.0 + 3.0 * 6.0);
}

TEST(VecAbsmax, ContiguousAndStrided) {
  const std::vector<double> x = {1.0, -7.0, 7.0, 3.0, -9.0, 2.0};
  EXPECT_EQ(vec_absmax(x.data(), 6), 9.0);
  EXPECT_EQ(vec_absmax(x.data(), 3, 2), 9.0);      // elements 1, 7, -9
  EXPECT_EQ(vec_absmax(x.data() + 1, 3, 2), 7.0);  // elements -7, 3, 2
  EXPECT_EQ(vec_absmax(x.data(), 0), 0.0);
}

TEST(VecNorm2, ScaledNormCases) {
  const std::vector<double> a = {3.0, 4.0};
  // The largest magnitude is 4, so the terms are 0.75 * 0.75 = 0.5625 and 1, and 4 * sqrt(1.5625)
  // = 4 * 1.25 = 5 exactly.
  EXPECT_EQ(vec_norm2(2, 1, a.data()), 5.0);
  const std::vector<double> big = {1e200, 1e200};
  // Squaring 1e200 would overflow; divided by the largest magnitude first, both terms are 1.
  EXPECT_NEAR(vec_norm2(2, 1, big.data()) / 1e200, std::sqrt(2.0), 4 * 2.2e-16);
  const std::vector<double> tiny = {3e-300, 4e-300};
  // Unscaled, the squares near 1e-599 would underflow to zero and the norm would be lost.
  EXPECT_NEAR(vec_norm2(2, 1, tiny.data()) / 5e-300, 1.0, 4 * 2.2e-16);
  const std::vector<double> zero(4, 0.0);
  // A largest magnitude of zero returns before the scaling, which would otherwise compute 0/0.
  EXPECT_EQ(vec_norm2(4, 1, zero.data()), 0.0);
  const std::vector<double> strided = {3.0, 100.0, 4.0, 100.0};
  EXPECT_EQ(vec_norm2(2, 2, strided.data()), 5.0);
}

// ---- BLAS guard -------------------------------------------------------------------------

constexpr int kTraps = FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID;

// Restores the test's floating-point environment whatever a test left behind.
class BlasGuardTest : public ::testing::Test {
 protected:
  // The saved environment includes the trap masks, so TearDown undoes feenableexcept as well as
  // raised flags.
  void SetUp() override { std::fegetenv(&saved_); }
  void TearDown() override { std::fesetenv(&saved_); }

 private:
  std::fenv_t saved_;
};

// y += 1e308 x over three elements: the first overflows, the second is inf - inf (invalid).
struct OverflowAndInvalid {
  // 10 * 1e308 passes the largest double, about 1.8e308, while the last element stays finite at
  // 1e308.
  std::vector<double> x = {10.0, kInf, 1.0};
  std::vector<double> y = {0.0, -kInf, 0.0};
};

TEST_F(BlasGuardTest, MaskedOverflowIsRaisedAloneWhenInvalidAlsoOccurred) {
  OverflowAndInvalid data;
  // The flags are sticky: without clearing them, earlier arithmetic would count against this call.
  std::feclearexcept(FE_ALL_EXCEPT);
  vec_axpy_inplace(data.y.data(), data.x.data(), 3, 1e308);
  EXPECT_TRUE(std::isinf(data.y[0]));
  EXPECT_TRUE(std::isnan(data.y[1]));
  EXPECT_NE(std::fetestexcept(FE_OVERFLOW), 0);
  EXPECT_EQ(std::fetestexcept(FE_INVALID), 0);
  EXPECT_EQ(std::fetestexcept(FE_DIVBYZERO), 0);
}

TEST_F(BlasGuardTest, InvalidAloneIsRaisedFromDot) {
  const std::vector<double> x = {0.0, 1.0, 2.0};
  // 0 * inf is the invalid operation; the other two products are finite.
  const std::vector<double> y = {kInf, 1.0, 1.0};
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_TRUE(std::isnan(vec_dot_strided(x.data(), 1, y.data(), 1, 3)));
  EXPECT_NE(std::fetestexcept(FE_INVALID), 0);
  EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
}

TEST_F(BlasGuardTest, CleanCallRaisesNothing) {
  std::vector<double> y = {1.0, 2.0, 3.0};
  const std::vector<double> x = {1.0, 1.0, 1.0};
  std::feclearexcept(FE_ALL_EXCEPT);
  // Three elements is the shortest length that takes the guarded path, so this shows the guard
  // adds no flag of its own.
  vec_axpy_inplace(y.data(), x.data(), 3, 2.0);
  EXPECT_EQ(std::fetestexcept(kTraps), 0);
  EXPECT_EQ(y, (std::vector<double>{3.0, 4.0, 5.0}));
}

sigjmp_buf gTrapJump;
// volatile sig_atomic_t is the type a signal handler may portably write and the interrupted code
// read.
volatile sig_atomic_t gTrapCode = 0;

// Leaves by siglongjmp because a normal return would resume at the trapping instruction and trap
// again.
void onFloatingPointTrap(int /*signal*/, siginfo_t* info, void* /*context*/) {
  gTrapCode = info->si_code;
  siglongjmp(gTrapJump, 1);
}

TEST_F(BlasGuardTest, UnmaskedOverflowTrapsAsOverflow) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = &onFloatingPointTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGFPE, &action, &previous), 0);
  OverflowAndInvalid data;
  gTrapCode = 0;
  // Without volatile, a local changed between sigsetjmp and siglongjmp has an indeterminate value
  // after the jump.
  volatile bool returned = false;
  // The nonzero second argument saves the signal mask, so SIGFPE, blocked while its handler runs,
  // is unblocked by the jump.
  if (sigsetjmp(gTrapJump, 1) == 0) {
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(kTraps);
    vec_axpy_inplace(data.y.data(), data.x.data(), 3, 1e308);
    returned = true;
  }
  // Both the normal path and the jump arrive here; the traps go off before the previous handler
  // comes back.
  fedisableexcept(kTraps);
  sigaction(SIGFPE, &previous, nullptr);
  EXPECT_FALSE(returned);
  // The same data also holds an invalid operation, so the code tells which of the two was
  // reported.
  EXPECT_EQ(gTrapCode, FPE_FLTOVF);
}

TEST_F(BlasGuardTest, TrapsStayUnmaskedAfterGuardedCalls) {
  std::vector<double> y = {1.0, 2.0, 3.0};
  const std::vector<double> x = {1.0, 1.0, 1.0};
  // A set mask bit in MXCSR disables its trap, so unmasked traps read as zero in these bits.
  const uint32_t trapMasks = kMxcsrInvalidMask | kMxcsrDivideByZeroMask | kMxcsrOverflowMask;
  std::feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(kTraps);
  vec_axpy_inplace(y.data(), x.data(), 3, 2.0);
  const uint32_t afterAxpy = _mm_getcsr();
  const double dot = vec_dot_strided(x.data(), 1, y.data(), 1, 3);
  const uint32_t afterDot = _mm_getcsr();
  fedisableexcept(kTraps);
  EXPECT_EQ(afterAxpy & trapMasks, 0u);
  EXPECT_EQ(afterDot & trapMasks, 0u);
  EXPECT_EQ(dot, 12.0);  // y = (3, 4, 5)
  // With the traps masked before, they stay masked.
  vec_axpy_inplace(y.data(), x.data(), 3, 2.0);
  EXPECT_EQ(_mm_getcsr() & trapMasks, trapMasks);
}

}  // namespace
}  // namespace clustfit::linalg
