// Modified Cholesky: plain pivoted Cholesky on positive definite input, a positive definite
// perturbation otherwise, and whitening with the permuted forward substitution.
#include "engine/linalg/modified_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// Runs mchol_factor and tri_solve_lower_packed on random and hand-computed inputs and compares the
// results with algebraic identities, a dense reference and exact values. The factor helper packs a
// dense matrix, so the original stays available for comparison, and returns the overwritten
// triangle with its permutation and perturbation. reconstructionError then rebuilds the product
// from those parts, while the solve tests pass the same permutation and triangle on to the forward
// substitution.
struct Factor {
  double returned;
  std::vector<int32_t> perm;
  std::vector<double> l;  // packed
  std::vector<double> e;
};

// A negative tau selects the default tolerance for both parameters. The perturbation starts at -1,
// so an entry the factorization left unwritten fails the tests that expect zero or a non-negative
// value.
Factor factor(const Dense& a, int32_t n, double tau = -1.0) {
  Factor f{0.0, std::vector<int32_t>(n), testing::toPacked(a, n), std::vector<double>(n, -1.0)};
  std::vector<double> work(n);
  f.returned = mchol_factor(n, f.perm.data(), tau, tau, f.l.data(), f.e.data(), work.data());
  return f;
}

// max |(L L')_ij - (P A P' + E)_ij|
double reconstructionError(const Factor& f, const Dense& a, int32_t n) {
  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double llt = 0.0;
      // The sum stops at j because row j of L has nothing to the right of its diagonal and j <= i.
      for (int32_t k = 0; k <= j; ++k) {
        llt += f.l[packed_index(i, k)] * f.l[packed_index(j, k)];
      }
      // The perturbation is indexed by pivot position, so it is read with i, whereas the input
      // matrix has to be reached through perm.
      const double target = a[f.perm[i] * n + f.perm[j]] + (i == j ? f.e[i] : 0.0);
      worst = std::fmax(worst, std::fabs(llt - target));
    }
  }
  return worst;
}

TEST(ModifiedCholesky, PositiveDefiniteIsPivotedCholeskyWithoutPerturbation) {
  std::mt19937_64 rng(14);
  for (int32_t n : {1, 2, 3, 8, 30}) {
    SCOPED_TRACE(n);
    const Dense a = testing::randomSpd(n, 20.0, rng);
    const Factor f = factor(a, n);
    EXPECT_EQ(f.returned, 0.0);
    for (double e : f.e) {
      EXPECT_EQ(e, 0.0);
    }
    // Reference: dense pivoted Cholesky choosing the largest remaining diagonal.
    Dense s = a;
    std::vector<int32_t> perm(n);
    for (int32_t i = 0; i < n; ++i) {
      perm[i] = i;
    }
    Dense l(static_cast<size_t>(n) * n, 0.0);
    for (int32_t c = 0; c < n; ++c) {
      int32_t best = c;
      for (int32_t j = c + 1; j < n; ++j) {
        // The strict comparison keeps the earliest position on equal diagonals; another tie rule
        // could produce a different permutation.
        if (s[perm[j] * n + perm[j]] > s[perm[best] * n + perm[best]]) {
          best = j;
        }
      }
      std::swap(perm[c], perm[best]);
      // Rows of l are stored by position, so the columns already finished must follow the
      // interchange. The matrix s is addressed through perm and needs no move.
      for (int32_t k = 0; k < c; ++k) {
        std::swap(l[c * n + k], l[best * n + k]);
      }
      const double pivot = std::sqrt(s[perm[c] * n + perm[c]]);
      l[c * n + c] = pivot;
      for (int32_t i = c + 1; i < n; ++i) {
        l[i * n + c] = s[perm[i] * n + perm[c]] / pivot;
      }
      for (int32_t i = c + 1; i < n; ++i) {
        // Both triangles are updated because perm may later ask for an element in either order.
        for (int32_t j = c + 1; j < n; ++j) {
          s[perm[i] * n + perm[j]] -= l[i * n + c] * l[j * n + c];
        }
      }
    }
    EXPECT_EQ(f.perm, perm);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        EXPECT_NEAR(f.l[packed_index(i, j)], l[i * n + j], 1e-12) << i << "," << j;
      }
    }
    EXPECT_LE(reconstructionError(f, a, n), 1e-12 * testing::maxAbs(a));
  }
}

TEST(ModifiedCholesky, IndefiniteGetsPositiveDefinitePerturbation) {
  std::mt19937_64 rng(15);
  std::vector<std::pair<Dense, int32_t>> inputs = {{{1, 2, 2, 1}, 2}};
  for (int32_t n : {3, 10, 30}) {
    std::vector<double> lambda(n);
    for (int32_t i = 0; i < n; ++i) {
      // Each third eigenvalue, starting with the first, is negative, so these inputs are
      // indefinite: n = 3 gives -0.5, 2 and 3.
      lambda[i] = (i % 3 == 0) ? -0.5 - i : 1.0 + i;
    }
    inputs.emplace_back(testing::symmetricWithEigenvalues(lambda, rng), n);
  }
  for (const auto& [a, n] : inputs) {
    SCOPED_TRACE(n);
    const Factor f = factor(a, n);
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_GE(f.e[i], 0.0);
      EXPECT_GT(f.l[packed_index(i, i)], 0.0);
      largest = std::fmax(largest, f.e[i]);
    }
    EXPECT_GT(f.returned, 0.0);
    EXPECT_EQ(f.returned, largest);
    // The bound includes the largest perturbation because the diagonal of the target contains E as
    // well as A.
    EXPECT_LE(reconstructionError(f, a, n), 1e-12 * (testing::maxAbs(a) + largest));
  }
  // [[1, 2], [2, 1]] has eigenvalues 3 and -1: the last-block rule shifts the smallest
  // eigenvalue up to tau * (hi - lo) / (1 - tau).
  const Factor f = factor({1, 2, 2, 1}, 2);
  const double tau = kModifiedCholeskyTau;
  // The 1.0 cancels the eigenvalue -1 and 4.0 is the spread 3 - (-1), which gives about 1.0000192.
  // Both positions belong to the final block and share that one shift.
  EXPECT_NEAR(f.returned, 1.0 + tau * 4.0 / (1.0 - tau), 1e-15);
  EXPECT_EQ(f.e[0], f.returned);
  EXPECT_EQ(f.e[1], f.returned);
}

TEST(ModifiedCholesky, SingleNegativeElement) {
  const Factor f = factor({-4.0}, 1);
  const double tau = kModifiedCholeskyTau;
  EXPECT_NEAR(f.returned, 4.0 + 4.0 * tau, 1e-14);
  // Adding E to -4 leaves only 4 * tau, about 1.9e-5, under the root. L is therefore near 0.0044
  // and is compared with a relative tolerance.
  EXPECT_NEAR(f.l[0], std::sqrt(4.0 * tau), 1e-9 * std::sqrt(4.0 * tau));
  EXPECT_EQ(f.e[0], f.returned);
}

TEST(ModifiedCholesky, ZeroMatrixBecomesTinyIdentity) {
  const Factor f = factor(Dense(9, 0.0), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.l[packed_index(i, i)], std::sqrt(1.491668147e-154));
    EXPECT_EQ(f.e[i], 2.225073858507202e-308);
  }
  EXPECT_EQ(f.l[packed_index(2, 0)], 0.0);
}

TEST(TriSolveLowerPacked, PermutationReadsRightHandSide) {
  // L is the identity in packed form, so the first solve shows the permutation alone: x_0 reads
  // b_1 = 7 and x_1 reads b_0 = 5.
  const std::vector<double> l = {1.0, 0.0, 1.0};
  const std::vector<int32_t> perm = {1, 0};
  const std::vector<double> b = {5.0, 7.0};
  std::vector<double> x(2);
  EXPECT_EQ(tri_solve_lower_packed(2, 1, 1, 2, perm.data(), l.data(), b.data(), x.data(), nullptr),
            0);
  EXPECT_EQ(x, (std::vector<double>{7.0, 5.0}));
  // The replacement diagonal gives x_0 = 7 / 2 = 3.5. The zero in second place forces x_1 = 0 and
  // is counted once for the single right-hand side.
  const std::vector<double> diag = {2.0, 0.0};
  EXPECT_EQ(
      tri_solve_lower_packed(2, 1, 1, 2, perm.data(), l.data(), b.data(), x.data(), diag.data()),
      1);
  EXPECT_EQ(x, (std::vector<double>{3.5, 0.0}));
}

// Whitened vectors give quadratic forms in A^-1: (L^-1 P b)'(L^-1 P c) = b' A^-1 c.
TEST(TriSolveLowerPacked, WhitenedProductsAreInverseQuadraticForms) {
  std::mt19937_64 rng(16);
  const int32_t n = 9;
  const int32_t nrhs = 3;
  const Dense a = testing::randomSpd(n, 10.0, rng);
  const Factor f = factor(a, n);
  // The identity needs L L' = P A P' exactly as factored; with a nonzero E the products would
  // belong to the inverse of a perturbed matrix.
  ASSERT_EQ(f.returned, 0.0);
  const Dense b = testing::randomDense(n, nrhs, rng);
  std::vector<double> x(static_cast<size_t>(nrhs) * n);
  // The right-hand sides are columns of a row-major b, hence a stride of nrhs, while each solution
  // fills a contiguous row of n values in x.
  EXPECT_EQ(tri_solve_lower_packed(
                n, nrhs, nrhs, n, f.perm.data(), f.l.data(), b.data(), x.data(), nullptr),
            0);
  const Dense ainvB = testing::lapackSolve(a, b, n, nrhs);
  for (int32_t i = 0; i < nrhs; ++i) {
    for (int32_t j = 0; j < nrhs; ++j) {
      double whitened = 0.0;
      double reference = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        whitened += x[i * n + k] * x[j * n + k];
        reference += b[k * nrhs + i] * ainvB[k * nrhs + j];
      }
      // The absolute term keeps the bound usable when an off-diagonal product is close to zero.
      EXPECT_NEAR(whitened, reference, 1e-12 * std::fabs(reference) + 1e-13);
    }
  }
}

}  // namespace
}  // namespace clustfit::linalg
