// Bunch-Kaufman factorization and solve against LAPACK dsysv / dsyev, and the pivot, inertia
// and determinant conventions on canned matrices.
#include "engine/linalg/bunch_kaufman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// Largest absolute difference divided by the largest entry of the reference, which must therefore
// not be all zero.
double relativeError(const Dense& x, const Dense& reference) {
  return testing::maxAbsDiff(x, reference) / testing::maxAbs(reference);
}

// Factors and solves A X = B (n x nrhs) with the engine's routines.
Dense engineSolve(const Dense& a, const Dense& b, int32_t n, int32_t nrhs, int32_t* count) {
  // The factorization works in place, so it gets a packed copy and the caller's dense matrix stays
  // usable for the LAPACK reference.
  std::vector<double> p = testing::toPacked(a, n);
  std::vector<int32_t> ipiv(n);
  *count = bk_factor(n, 0.0, nullptr, p.data(), ipiv.data());
  Dense x = b;
  // The leading dimension equals nrhs because the dense right-hand side is stored by rows without
  // gaps.
  bk_solve(n, nrhs, nrhs, p.data(), x.data(), ipiv.data());
  return x;
}

// Matrices of a given structure, all with condition number of order 100 or less.
Dense structured(const std::string& kind, int32_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(1.0, 10.0);
  std::vector<double> lambda(n);
  if (kind == "indefinite") {
    for (int32_t i = 0; i < n; ++i) {
      // Magnitudes lie between 1 and 10 and signs alternate, so from n = 2 on the matrix has
      // eigenvalues of both signs while its condition number stays at 10 or less.
      lambda[i] = (i % 2 == 0 ? 1.0 : -1.0) * uniform(rng);
    }
    return testing::symmetricWithEigenvalues(lambda, rng);
  }
  if (kind == "spd") {
    return testing::randomSpd(n, 100.0, rng);
  }
  Dense a(static_cast<size_t>(n) * n, 0.0);
  if (kind == "zero diagonal tridiagonal") {
    // Every pivot needs a 2 by 2 block or an interchange.
    for (int32_t i = 0; i + 1 < n; ++i) {
      a[i * n + i + 1] = a[(i + 1) * n + i] = 1.0 + 0.1 * (i % 3);
    }
    // A tridiagonal matrix of odd order with a zero diagonal is singular. The corner entry makes
    // the determinant 2 times that of the leading even-order part, which is nonzero.
    if (n % 2 == 1) {
      a[(n - 1) * n + n - 1] = 2.0;
    }
    return a;
  }
  // "saddle": [[D, B], [B', 0]] with a well-conditioned B.
  const int32_t half = n / 2;
  // For n = 5, half is 2: D fills rows 0 to 2, and rows 3 and 4 have zero diagonals and are tied
  // to columns 0 and 1 by the loop below.
  for (int32_t i = 0; i < n - half; ++i) {
    a[i * n + i] = uniform(rng);
  }
  for (int32_t i = 0; i < half; ++i) {
    const int32_t row = n - half + i;
    a[row * n + i] = a[i * n + row] = 3.0 + 0.5 * (i % 4);
  }
  return a;
}

TEST(BunchKaufman, SolvesLikeLapack) {
  std::mt19937_64 rng(2024);
  for (const char* kind : {"indefinite", "spd", "zero diagonal tridiagonal", "saddle"}) {
    // Order 1 skips the main factorization loop entirely, and order 2 can end in a 2 by 2 block
    // with no rows left above it.
    for (int32_t n : {1, 2, 3, 4, 5, 8, 13, 31, 64, 127, 300}) {
      // With n = 1 the B block would be empty and the case would reduce to a single diagonal
      // entry.
      if (std::string(kind) == "saddle" && n < 2) {
        continue;
      }
      SCOPED_TRACE(::testing::Message() << kind << " n=" << n);
      const Dense a = structured(kind, n, rng);
      const int32_t nrhs = 3;
      const Dense b = testing::randomDense(n, nrhs, rng);
      int32_t count = -1;
      const Dense x = engineSolve(a, b, n, nrhs, &count);
      // engineSolve factors with tolerance 0, so a nonzero count would mean an exactly zero pivot
      // column in a nonsingular matrix.
      EXPECT_EQ(count, 0);
      EXPECT_LE(relativeError(x, testing::lapackSolve(a, b, n, nrhs)), 1e-10);
    }
  }
}

TEST(BunchKaufman, InertiaAndDeterminantMatchEigenvalues) {
  std::mt19937_64 rng(7);
  for (const char* kind : {"indefinite", "spd", "zero diagonal tridiagonal", "saddle"}) {
    for (int32_t n : {2, 5, 16, 60}) {
      SCOPED_TRACE(::testing::Message() << kind << " n=" << n);
      const Dense a = structured(kind, n, rng);
      // Pivot values are not eigenvalues, but A = U D U' is a congruence, so by Sylvester's law
      // the sign counts agree. The determinants agree too, because that of U is 1 or -1 and enters
      // squared.
      const std::vector<double> lambda = testing::lapackEigenvalues(a, n);
      double positives = 0.0;
      double negatives = 0.0;
      double log10Det = 0.0;
      double sign = 1.0;
      for (double l : lambda) {
        (l > 0.0 ? positives : negatives) += 1.0;
        // Summing logarithms gives a value directly comparable with the mantissa and exponent
        // pair, without forming the product itself.
        log10Det += std::log10(std::fabs(l));
        sign *= l > 0.0 ? 1.0 : -1.0;
      }
      std::vector<double> p = testing::toPacked(a, n);
      std::vector<int32_t> ipiv(n);
      BkInertia inertia{};
      EXPECT_EQ(bk_factor(n, 1e-12, &inertia, p.data(), ipiv.data()), 0);
      EXPECT_EQ(inertia.positives, positives);
      EXPECT_EQ(inertia.negatives, negatives);
      EXPECT_EQ(inertia.zeros, 0.0);
      EXPECT_GE(std::fabs(inertia.detMantissa), 1.0);
      EXPECT_LT(std::fabs(inertia.detMantissa), 10.0);
      EXPECT_EQ(inertia.detMantissa > 0.0 ? 1.0 : -1.0, sign);
      // The allowed error grows with the size of the logarithm once that exceeds 1, since the
      // exponent can be large for the bigger orders.
      EXPECT_NEAR(std::log10(std::fabs(inertia.detMantissa)) + inertia.detExponent,
                  log10Det,
                  1e-10 * std::max(1.0, std::fabs(log10Det)));
    }
  }
}

TEST(BunchKaufman, RankDeficientCountsZeroColumns) {
  std::mt19937_64 rng(99);
  struct Case {
    int32_t n;
    int32_t rank;
  };
  for (const Case& c : {Case{2, 1}, Case{5, 3}, Case{12, 7}, Case{40, 39}, Case{80, 50}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " rank " << c.rank);
    const Dense x = testing::randomDense(c.rank, c.n, rng);
    // The product of the transposed rank by n matrix with itself is positive semidefinite with
    // rank at most c.rank, so no negative pivots are expected and the rest should count as zero.
    const Dense a = testing::multiply(testing::transpose(x, c.rank, c.n), x, c.n, c.rank, c.n);
    std::vector<double> p = testing::toPacked(a, c.n);
    std::vector<int32_t> ipiv(c.n);
    BkInertia inertia{};
    // Rounding leaves small residues where exact arithmetic would give zeros, so the tolerance is
    // scaled to the largest entry. Rank 7 of order 12 must then give a count of 5.
    const double tol = 1e-9 * testing::maxAbs(a);
    EXPECT_EQ(bk_factor(c.n, tol, &inertia, p.data(), ipiv.data()), c.n - c.rank);
    EXPECT_EQ(inertia.zeros, c.n - c.rank);
    EXPECT_EQ(inertia.positives, c.rank);
    // Any zero column resets both determinant fields, whatever the remaining pivots are.
    EXPECT_EQ(inertia.detMantissa, 0.0);
    EXPECT_EQ(inertia.detExponent, 0.0);
  }
}

TEST(BunchKaufman, ZeroRowAndColumnIsCountedAndLeftAlone) {
  // Row 1 is zero: packed (0,0)=3, (1,0)=0, (1,1)=0, (2,0)=1, (2,1)=0, (2,2)=2.
  std::vector<double> p = {3.0, 0.0, 0.0, 1.0, 0.0, 2.0};
  std::vector<int32_t> ipiv(3);
  EXPECT_EQ(bk_factor(3, 0.0, nullptr, p.data(), ipiv.data()), 1);
  EXPECT_EQ(p[packed_index(1, 0)], 0.0);
  EXPECT_EQ(p[packed_index(1, 1)], 0.0);
  EXPECT_EQ(ipiv[1], 1);
}

TEST(BunchKaufman, CannedPivotConventions) {
  struct Case {
    const char* name;
    int32_t n;
    std::vector<double> packed;
    double tol;
    int32_t count;
    std::vector<int32_t> ipiv;
    BkInertia inertia;
  };
  // In the fourth case the entry 1e-9 leads to a 2 by 2 choice, but the whole column is under
  // 1e-8, so both rows are counted and recorded as 1 by 1. In the last, the first factor 1e-310 is
  // below the normal range and gives mantissa 0, exponent 1, while the signs are still counted.
  const std::vector<Case> cases = {
      {"empty", 0, {}, 0.0, 0, {}, {1.0, 0.0, 0.0, 0.0, 0.0}},
      {"one zero", 1, {1e-12}, 1e-10, 1, {0}, {0.0, 0.0, 0.0, 0.0, 1.0}},
      {"swap 2x2", 2, {0.0, 1.0, 0.0}, 0.0, 0, {-1, -1}, {-1.0, 0.0, 1.0, 1.0, 0.0}},
      {"tiny 2x2 zero", 2, {0.0, 1e-9, 0.0}, 1e-8, 2, {0, 1}, {0.0, 0.0, 0.0, 0.0, 2.0}},
      {"underflowing det", 2, {1e-310, 0.0, 1.0}, 0.0, 0, {0, 1}, {0.0, 1.0, 2.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> p = c.packed;
    std::vector<int32_t> ipiv(c.n);
    BkInertia inertia{};
    EXPECT_EQ(bk_factor(c.n, c.tol, &inertia, p.data(), ipiv.data()), c.count);
    EXPECT_EQ(ipiv, c.ipiv);
    EXPECT_EQ(inertia.detMantissa, c.inertia.detMantissa);
    EXPECT_EQ(inertia.detExponent, c.inertia.detExponent);
    EXPECT_EQ(inertia.positives, c.inertia.positives);
    EXPECT_EQ(inertia.negatives, c.inertia.negatives);
    EXPECT_EQ(inertia.zeros, c.inertia.zeros);
  }
  // The determinant 1e-400 does not fit in a double. Rescaling after each factor keeps it as a
  // mantissa near 1 and exponent -400.
  std::vector<double> p = {1e-200, 0.0, 1e-200};
  std::vector<int32_t> ipiv(2);
  BkInertia inertia{};
  EXPECT_EQ(bk_factor(2, 0.0, &inertia, p.data(), ipiv.data()), 0);
  EXPECT_NEAR(inertia.detMantissa, 1.0, 1e-12);
  EXPECT_EQ(inertia.detExponent, -400.0);
}

TEST(BunchKaufman, EveryPivotPatternSolves) {
  struct Case {
    const char* name;
    Dense a;  // 3 x 3
    std::vector<int32_t> ipiv;
  };
  // In the second case 0.01 is too small beside the 1 in its row, while the diagonal 10 dominates
  // row 0, so rows 0 and 2 are exchanged. In the last two the candidate diagonals are zero, which
  // forces a block; the off-diagonal 1 sits in row 1 or row 0 and gives -2 or -1.
  const std::vector<Case> cases = {
      {"no interchange", {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 5}, {0, 1, 2}},
      {"1x1 with interchange", {10, 0, 1, 0, 5, 0, 1, 0, 0.01}, {0, 1, 0}},
      {"2x2 without interchange", {4, 0, 0, 0, 0, 1, 0, 1, 0}, {0, -2, -2}},
      {"2x2 with interchange", {0, 0, 1, 0, 4, 0, 1, 0, 0}, {0, -1, -1}},
  };
  const Dense b = {1.0, -2.0, 0.5, 3.0, 0.25, -1.0};  // 3 x 2
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> p = testing::toPacked(c.a, 3);
    std::vector<int32_t> ipiv(3);
    // Stops the test on failure, since the solves below would divide by whatever pivots were left.
    ASSERT_EQ(bk_factor(3, 0.0, nullptr, p.data(), ipiv.data()), 0);
    EXPECT_EQ(ipiv, c.ipiv);
    Dense x = b;
    bk_solve(3, 2, 2, p.data(), x.data(), ipiv.data());
    EXPECT_LE(relativeError(x, testing::lapackSolve(c.a, b, 3, 2)), 1e-14);
    // Column 0 of the 3 by 2 right-hand side, which is stored by rows.
    Dense v = {b[0], b[2], b[4]};
    bk_solve(3, 1, 1, p.data(), v.data(), ipiv.data());
    // Exact equality is intended: the solve handles each column separately with the same
    // operations, so neither nrhs nor ldb may change a result.
    EXPECT_EQ(v[0], x[0]);
    EXPECT_EQ(v[1], x[2]);
    EXPECT_EQ(v[2], x[4]);
  }
}

}  // namespace
}  // namespace clustfit::linalg
