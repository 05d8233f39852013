// Householder QR: inverses through the triangular solve, least squares against LAPACK, the
// full orthogonal factor and its complement, and the skip conventions.
#include "engine/linalg/qr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// Checks the factorization, the triangular solve and the explicit Q together, on seeded random
// matrices and small hand-written ones. A typical test factors a copy, hands the overwritten
// matrix and qraux to the solve or to qr_form_q, and compares the outcome with the untouched
// input, with LAPACK or with exact values. Inverses come from factoring with the identity as B, so
// B turns into Q' and each solve yields one column of the inverse.
TEST(Qr, FactorAndTriangularSolveInvertSquareMatrices) {
  std::mt19937_64 rng(12);
  for (int32_t n : {1, 2, 5, 20, 60}) {
    SCOPED_TRACE(n);
    const Dense m = testing::randomDense(n, n, rng);
    Dense a = m;
    Dense b(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
      b[i * n + i] = 1.0;
    }
    std::vector<double> qraux(n);
    ASSERT_EQ(qr_factor(n, n, n, n, n, 0.0, a.data(), b.data(), qraux.data()), 0);
    Dense x(static_cast<size_t>(n) * n);
    EXPECT_EQ(tri_solve_upper(n, n, n, n, n, a.data(), b.data(), x.data(), qraux.data()), 0);
    // Row c of X solves M x = e_c, so M X' = I.
    const Dense product = testing::multiply(m, testing::transpose(x, n, n), n, n, n);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        EXPECT_NEAR(product[i * n + j], i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
      }
    }
  }
}

TEST(Qr, LeastSquaresLikeLapack) {
  std::mt19937_64 rng(6);
  const int32_t rows = 25;
  const int32_t cols = 4;
  const Dense x = testing::randomDense(rows, cols, rng);
  const Dense y = testing::randomDense(rows, 1, rng);
  // qr_factor overwrites both arguments, so copies are factored and x and y stay intact for the
  // LAPACK run.
  Dense a = x;
  Dense qty = y;
  std::vector<double> qraux(cols);
  ASSERT_EQ(qr_factor(rows, cols, 1, cols, 1, 0.0, a.data(), qty.data(), qraux.data()), 0);
  std::vector<double> beta(cols);
  // Only the first cols entries of qty enter the solve; the remaining ones carry the residual part
  // of y.
  EXPECT_EQ(
      tri_solve_upper(cols, 1, cols, 1, cols, a.data(), qty.data(), beta.data(), qraux.data()), 0);
  // LAPACK expects column-major storage, and the transpose of a row-major matrix has exactly that
  // layout.
  Dense columns = testing::transpose(x, rows, cols);
  // dgels_ overwrites the right-hand side and leaves the solution in its first cols entries.
  std::vector<double> reference = y;
  const int32_t nrhs = 1;
  const int32_t lwork = 512;
  std::vector<double> work(lwork);
  int32_t info = 0;
  dgels_("N",
         &rows,
         &cols,
         &nrhs,
         columns.data(),
         &rows,
         reference.data(),
         &rows,
         work.data(),
         &lwork,
         &info,
         1);
  ASSERT_EQ(info, 0);
  for (int32_t c = 0; c < cols; ++c) {
    EXPECT_NEAR(beta[c], reference[c], 1e-12) << c;
  }
}

TEST(Qr, FullOrthogonalFactorSpansColumnsAndComplement) {
  std::mt19937_64 rng(21);
  struct Case {
    int32_t m;
    int32_t n;
  };
  // The shapes cover a wide complement, a square matrix with no complement at all, a single
  // reflection, and a complement of just one column.
  for (const Case& c : {Case{7, 3}, Case{5, 5}, Case{12, 1}, Case{9, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.n);
    const Dense x = testing::randomDense(c.m, c.n, rng);
    Dense a(static_cast<size_t>(c.m) * c.m, 0.0);  // lda = m
    for (int32_t r = 0; r < c.m; ++r) {
      for (int32_t j = 0; j < c.n; ++j) {
        a[r * c.m + j] = x[r * c.n + j];
      }
    }
    // Sized m rather than n because qr_form_q uses it as scratch for whole reflection vectors.
    std::vector<double> qraux(c.m);
    ASSERT_EQ(qr_factor(c.m, c.n, 0, c.m, 0, 0.0, a.data(), nullptr, qraux.data()), 0);
    // R has to be saved now: its diagonal lives in qraux and the rest above the diagonal of a, and
    // qr_form_q overwrites both.
    Dense r(static_cast<size_t>(c.n) * c.n, 0.0);
    for (int32_t i = 0; i < c.n; ++i) {
      r[i * c.n + i] = qraux[i];
      for (int32_t j = i + 1; j < c.n; ++j) {
        r[i * c.n + j] = a[i * c.m + j];
      }
    }
    ASSERT_EQ(qr_form_q(c.m, c.n, c.m, a.data(), qraux.data()), 0);
    const Dense qtq = testing::multiply(testing::transpose(a, c.m, c.m), a, c.m, c.m, c.m);
    for (int32_t i = 0; i < c.m; ++i) {
      for (int32_t j = 0; j < c.m; ++j) {
        EXPECT_NEAR(qtq[i * c.m + j], i == j ? 1.0 : 0.0, 1e-13);
      }
    }
    // X' q_j = 0 for the trailing columns; the leading ones times R give X back.
    const Dense xtq = testing::multiply(testing::transpose(x, c.m, c.n), a, c.n, c.m, c.m);
    for (int32_t i = 0; i < c.n; ++i) {
      for (int32_t j = c.n; j < c.m; ++j) {
        EXPECT_NEAR(xtq[i * c.m + j], 0.0, 1e-13);
      }
    }
    for (int32_t row = 0; row < c.m; ++row) {
      for (int32_t j = 0; j < c.n; ++j) {
        double qr = 0.0;
        // R is upper triangular, so column j of X uses only the first j + 1 columns of Q.
        for (int32_t k = 0; k <= j; ++k) {
          qr += a[row * c.m + k] * r[k * c.n + j];
        }
        EXPECT_NEAR(qr, x[row * c.n + j], 1e-13);
      }
    }
  }
}

TEST(Qr, ZeroColumnIsSkippedAndSolvesToZero) {
  // Rows are (1, 0, 2), (3, 0, 1) and (1, 0, 5). The first reflection leaves the zero column at
  // zero, so its norm of 0 fails the strict test against tol 0.
  Dense a = {1.0, 0.0, 2.0, 3.0, 0.0, 1.0, 1.0, 0.0, 5.0};  // column 1 is zero
  Dense b = {1.0, 2.0, 3.0};
  // The 9.0 filler, here and in x, shows that the zeros checked below were really written.
  std::vector<double> qraux(3, 9.0);
  EXPECT_EQ(qr_factor(3, 3, 1, 3, 1, 0.0, a.data(), b.data(), qraux.data()), 1);
  EXPECT_EQ(a[1 * 3 + 1], 0.0);
  EXPECT_EQ(qraux[1], 0.0);
  std::vector<double> x(3, 9.0);
  EXPECT_EQ(tri_solve_upper(3, 1, 3, 1, 3, a.data(), b.data(), x.data(), qraux.data()), 1);
  EXPECT_EQ(x[1], 0.0);
}

TEST(Qr, SingleColumnOrthogonalFactor) {
  Dense a = {2.0, 0.0, 0.0, -1.0, 0.0, 0.0, 2.0, 0.0, 0.0};  // column (2, -1, 2), lda 3
  std::vector<double> qraux(3);
  ASSERT_EQ(qr_factor(3, 1, 0, 3, 0, 0.0, a.data(), nullptr, qraux.data()), 0);
  ASSERT_EQ(qr_form_q(3, 1, 3, a.data(), qraux.data()), 0);
  // The first column of Q is fixed only up to sign, so either one is accepted. Here u is (5/3,
  // -1/3, 2/3) and e_0 - u gives (-2/3, 1/3, -2/3), so sign is -1.
  const double sign = a[0] > 0.0 ? 1.0 : -1.0;
  EXPECT_NEAR(a[0], sign * 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(a[3], sign * -1.0 / 3.0, 1e-15);
  EXPECT_NEAR(a[6], sign * 2.0 / 3.0, 1e-15);
  const Dense qtq = testing::multiply(testing::transpose(a, 3, 3), a, 3, 3, 3);
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(qtq[i * 3 + j], i == j ? 1.0 : 0.0, 1e-15);
    }
  }
}

TEST(Qr, NarrowLeadingDimensionIsRefused) {
  // Three rows need a 3 x 3 factor, but lda leaves room for two entries per row. The comparison
  // with before confirms that the refusal precedes any write.
  Dense a = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // 3 x 2, lda 2
  const Dense before = a;
  std::vector<double> qraux(3);
  EXPECT_EQ(qr_form_q(3, 2, 2, a.data(), qraux.data()), -1);
  EXPECT_EQ(a, before);
}

}  // namespace
}  // namespace clustfit::linalg
