// The unrolled packed updates against the plain loops they replace, bit for bit: every order
// up to beyond the unrolled ones, multipliers with zero entries (which the skipping loops pass
// over), and non-finite values, with which the skipping loops must run themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/packed.h"
#include "engine/workers/packed_updates_internal.h"

namespace clustfit::workers {
namespace {

// The loops of the GEE passes (rows whose multiplier alpha u_i is zero skipped) and of the
// likelihood passes (rows whose u_i is zero skipped).
void skippingLoop(double* A, const double* u, const double* v, int32_t n, double alpha) {
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    const double s = alpha * u[i];
    if (s != 0.0) {
      for (int32_t j = 0; j <= i; ++j) row[j] += s * v[j];
    }
    row += i + 1;
  }
}

void skippingZeroEntries(double* A, const double* u, const double* v, int32_t n, double alpha) {
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    if (u[i] != 0.0) {
      const double s = alpha * u[i];
      for (int32_t j = 0; j <= i; ++j) row[j] += s * v[j];
    }
    row += i + 1;
  }
}

// The loop without skipping.
void plainLoop(double* A, const double* u, const double* v, int32_t n, double alpha) {
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    const double s = alpha * u[i];
    for (int32_t j = 0; j <= i; ++j) row[j] += s * v[j];
    row += i + 1;
  }
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(PackedUpdates, UnrolledOrdersGiveTheLoopsBits) {
  std::mt19937_64 random(3);
  std::normal_distribution<double> normal;
  for (int32_t n = 1; n <= kLargestUnrolledOrder + 4; ++n) {
    SCOPED_TRACE(n);
    const auto size = static_cast<size_t>(linalg::packed_size(n));
    std::vector<double> skipped(size, 0.0), zeroSkipped(size, 0.0), unrolled(size, 0.0);
    std::vector<double> plain(size, 0.0), all(size, 0.0);
    for (int rows = 0; rows < 300; ++rows) {
      std::vector<double> u(static_cast<size_t>(n)), v(static_cast<size_t>(n));
      for (int32_t j = 0; j < n; ++j) {
        // A third of the entries zero, as class indicators are; some of them negative zeros.
        const uint64_t pick = random() % 6;
        u[static_cast<size_t>(j)] = pick < 2 ? (pick == 0 ? 0.0 : -0.0) : normal(random);
        v[static_cast<size_t>(j)] = normal(random) * 1e3;
      }
      const double alpha = rows % 7 == 0 ? 0.0 : normal(random);
      const bool self = rows % 2 == 0;  // the rank-1 case u = v
      const double* vv = self ? u.data() : v.data();
      skippingLoop(skipped.data(), u.data(), vv, n, alpha);
      skippingZeroEntries(zeroSkipped.data(), u.data(), vv, n, alpha);
      if (!packedOuterSkippable(unrolled.data(), u.data(), vv, n, alpha)) {
        ASSERT_GT(n, kLargestUnrolledOrder);
        skippingLoop(unrolled.data(), u.data(), vv, n, alpha);
      }
      plainLoop(plain.data(), u.data(), vv, n, alpha);
      packedOuterAll(all.data(), u.data(), vv, n, alpha);
    }
    EXPECT_TRUE(sameBits(unrolled, skipped));
    EXPECT_TRUE(sameBits(unrolled, zeroSkipped));
    EXPECT_TRUE(sameBits(all, plain));
  }
}

TEST(PackedUpdates, NonFiniteValuesLeaveTheSkippingToTheCaller) {
  // A row the loop skips would add 0 * inf = NaN if it were not skipped.
  const double inf = HUGE_VAL;
  const double u[] = {0.0, 1.0, 2.0};
  const double withInfinity[] = {1.0, inf, 2.0};
  std::vector<double> A(6, 0.0);
  EXPECT_FALSE(packedOuterSkippable(A.data(), u, withInfinity, 3, 1.0));
  EXPECT_FALSE(packedOuterSkippable(A.data(), withInfinity, u, 3, 1.0));
  EXPECT_FALSE(packedOuterSkippable(A.data(), u, u, 3, inf));
  EXPECT_FALSE(packedOuterSkippable(A.data(), u, u, 3, std::nan("")));
  EXPECT_TRUE(sameBits(A, std::vector<double>(6, 0.0)));
  EXPECT_TRUE(packedOuterSkippable(A.data(), u, u, 3, 2.0));
  EXPECT_TRUE(sameBits(A, std::vector<double>{0, 0, 2, 0, 4, 8}));
}

TEST(PackedUpdates, FoursAndPairsGiveTheSameBits) {
  if (!linalg::avxAvailable()) GTEST_SKIP() << "no AVX on this processor";
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  for (int32_t n = 1; n <= kLargestUnrolledOrder; ++n) {
    SCOPED_TRACE(n);
    const auto size = static_cast<size_t>(linalg::packed_size(n));
    std::vector<double> pairs(size, 0.0), fours(size, 0.0);
    for (int rows = 0; rows < 200; ++rows) {
      std::vector<double> u(static_cast<size_t>(n)), v(static_cast<size_t>(n));
      for (int32_t j = 0; j < n; ++j) {
        u[static_cast<size_t>(j)] = normal(random) * std::exp(3.0 * normal(random));
        v[static_cast<size_t>(j)] = normal(random);
      }
      const double alpha = normal(random);
      ASSERT_TRUE(packedOuterFixedBaseline(pairs.data(), u.data(), v.data(), n, alpha));
      ASSERT_TRUE(packedOuterFixedAvx(fours.data(), u.data(), v.data(), n, alpha));
    }
    EXPECT_TRUE(sameBits(pairs, fours));
  }
}

}  // namespace
}  // namespace clustfit::workers
