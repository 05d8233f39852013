// Sweep operator: inverse, restoration, regression through the augmented matrix, and the
// pivot tolerance rules.
#include "engine/linalg/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

std::vector<double> inverseOf(const Dense& a, int32_t n) {
  Dense identity(static_cast<size_t>(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    identity[i * n + i] = 1.0;
  }
  return testing::lapackSolve(a, identity, n, n);
}

TEST(SweepPivot, AllPivotsInAnyOrderGiveTheInverseAndSweepingAgainRestores) {
  std::mt19937_64 rng(11);
  for (int32_t n : {1, 2, 3, 7, 40}) {
    SCOPED_TRACE(n);
    const Dense a = testing::randomSpd(n, 50.0, rng);
    std::vector<double> p = testing::toPacked(a, n);
    const std::vector<double> original = p;
    // All pivots start unswept, which matches the plain symmetric matrix in p.
    std::vector<char> status(n, kNotSwept);
    std::vector<double> work(n);
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // The matrix is positive definite, so each remaining diagonal stays positive in exact
    // arithmetic and passes the strict test against tol 0, whatever the order.
    for (int32_t k : order) {
      sweep_pivot(p.data(), k, n, status.data(), work.data(), 0.0);
    }
    EXPECT_EQ(std::count(status.begin(), status.end(), kSwept), n);
    const Dense inverse = inverseOf(a, n);
    // The bound grows with the order and with the size of the inverse: for n = 40 it is 40000
    // epsilons times the largest entry.
    const double tol = 1e3 * n * testing::machineEpsilon() * testing::maxAbs(inverse);
    EXPECT_LE(testing::maxAbsDiff(testing::fromPacked(p, n), inverse), tol);
    // A fresh shuffle shows that pivots need not be undone in the reverse of the order they were
    // swept.
    std::shuffle(order.begin(), order.end(), rng);
    for (int32_t k : order) {
      sweep_pivot(p.data(), k, n, status.data(), work.data(), 0.0);
    }
    EXPECT_EQ(std::count(status.begin(), status.end(), kNotSwept), n);
    EXPECT_LE(testing::maxAbsDiff(p, original), 1e3 * n * testing::machineEpsilon());
  }
}

// Regression y = X b + noise: sweeping the X'X block of [X'X X'y; y'X y'y] leaves b in the
// last row and the residual sum of squares on its diagonal.
TEST(SweepPivot, AugmentedCrossProductsGiveLeastSquares) {
  std::mt19937_64 rng(5);
  const int32_t rows = 30;
  const int32_t p = 4;
  Dense x = testing::randomDense(rows, p, rng);
  std::vector<double> y(rows);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (int32_t r = 0; r < rows; ++r) {
    // The 1.0 shift has no column of its own in x, so the fit need not recover 2, -1, 0 and 0.5.
    // The test only asks that both solvers agree.
    y[r] = 1.0 + 2.0 * x[r * p] - x[r * p + 1] + 0.5 * x[r * p + 3] + noise(rng);
  }
  // The response goes in as the last variable, which puts X'y in the last packed row and y'y in
  // the last diagonal entry.
  const int32_t n = p + 1;
  Dense z(static_cast<size_t>(rows) * n);
  for (int32_t r = 0; r < rows; ++r) {
    std::copy(x.begin() + r * p, x.begin() + (r + 1) * p, z.begin() + r * n);
    z[r * n + p] = y[r];
  }
  const Dense cross = testing::multiply(testing::transpose(z, rows, n), z, n, rows, n);
  std::vector<double> a = testing::toPacked(cross, n);
  std::vector<char> status(n, kNotSwept);
  std::vector<double> work(n);
  // Pivot p, the response, is deliberately left out. Sweeping it would replace the residual sum of
  // squares by its reciprocal.
  for (int32_t k = 0; k < p; ++k) {
    // The tolerance is relative to the original diagonal, so a column nearly dependent on those
    // already swept would be refused.
    sweep_pivot(a.data(), k, n, status.data(), work.data(), 1e-9 * cross[k * n + k]);
  }
  // Oracle: LAPACK least squares on X (column-major copy) and y.
  Dense xColumns = testing::transpose(x, rows, p);
  std::vector<double> b = y;
  const int32_t nrhs = 1;
  const int32_t lwork = 1024;
  std::vector<double> lapackWork(lwork);
  int32_t info = 0;
  dgels_("N",
         &rows,
         &p,
         &nrhs,
         xColumns.data(),
         &rows,
         b.data(),
         &rows,
         lapackWork.data(),
         &lwork,
         &info,
         1);
  ASSERT_EQ(info, 0);
  // Computed from the residuals themselves, independently of the Schur complement that the sweep
  // leaves on the diagonal.
  double rss = 0.0;
  for (int32_t r = 0; r < rows; ++r) {
    double fit = 0.0;
    for (int32_t c = 0; c < p; ++c) {
      fit += x[r * p + c] * b[c];
    }
    rss += (y[r] - fit) * (y[r] - fit);
  }
  for (int32_t c = 0; c < p; ++c) {
    // Row p is unswept and column c is swept, so the entry is +b[c] with no sign change.
    EXPECT_NEAR(a[packed_index(p, c)], b[c], 1e-12) << c;
  }
  // The bound is relative for a large sum but never drops below 1e-12.
  EXPECT_NEAR(a[packed_index(p, p)], rss, 1e-12 * std::max(1.0, rss));
}

TEST(SweepPivot, ToleranceRules) {
  struct Case {
    const char* name;
    double diagonal;
    double tol;
    bool swept;
  };
  const double nan = std::nan("");
  // A non-negative tol compares the signed diagonal, so -1 fails at tol 0. A negative tol compares
  // magnitudes: 5 exceeds 1e-10 but 1e-12 does not. A NaN on either side is swept.
  for (const Case& c : {Case{"zero with tol 0", 0.0, 0.0, false},
                        Case{"negative with tol 0", -1.0, 0.0, false},
                        Case{"positive with tol 0", 2.0, 0.0, true},
                        Case{"below tol", 0.5, 1.0, false},
                        Case{"negative magnitude tol", -5.0, -1e-10, true},
                        Case{"small magnitude", -1e-12, -1e-10, false},
                        Case{"nan diagonal", nan, 1.0, true},
                        Case{"nan tolerance", 0.5, nan, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = {4.0, 1.0, c.diagonal};  // order 2, pivot 1
    const std::vector<double> before = a;
    std::vector<char> status(2, kNotSwept);
    // The 7.0 filler reveals whether a refused pivot touched the scratch space.
    std::vector<double> work = {7.0, 7.0};
    sweep_pivot(a.data(), 1, 2, status.data(), work.data(), c.tol);
    EXPECT_EQ(status[1] == kSwept, c.swept);
    if (!c.swept) {
      EXPECT_EQ(a, before);
      EXPECT_EQ(work, (std::vector<double>{7.0, 7.0}));
    } else if (!std::isnan(c.diagonal)) {
      EXPECT_DOUBLE_EQ(a[2], 1.0 / c.diagonal);
      EXPECT_DOUBLE_EQ(a[1], -1.0 / c.diagonal);  // -(old A_kj)/d
      // With diagonal 2 the swept matrix is a[2] = 0.5, a[1] = -0.5 and a[0] = 4 - 1 * 1 / 2 =
      // 3.5.
      EXPECT_DOUBLE_EQ(a[0], 4.0 - 1.0 / c.diagonal);
    }
  }
}

TEST(SweepPivot, RowAndColumnSignsOfOnePivot) {
  // Pivot 1 of a 3 x 3 matrix: A_10 -> -A_10/d, A_21 -> +A_21/d.
  std::vector<double> a = {2.0, 1.0, 4.0, 3.0, 2.0, 5.0};
  // The packed rows are (2), (1, 4) and (3, 2, 5), so the pivot d is 4. With nothing swept
  // beforehand, only the entry left of the pivot changes sign.
  std::vector<char> status(3, kNotSwept);
  std::vector<double> work(3);
  sweep_pivot(a.data(), 1, 3, status.data(), work.data(), 0.0);
  EXPECT_DOUBLE_EQ(a[packed_index(1, 1)], 0.25);
  EXPECT_DOUBLE_EQ(a[packed_index(1, 0)], -0.25);
  EXPECT_DOUBLE_EQ(a[packed_index(2, 1)], 0.5);
  // Entries outside the pivot row and column lose the product of their two pivot entries over d,
  // giving 1.75, 2.5 and 4 for these three checks.
  EXPECT_DOUBLE_EQ(a[packed_index(0, 0)], 2.0 - 1.0 * 1.0 / 4.0);
  EXPECT_DOUBLE_EQ(a[packed_index(2, 0)], 3.0 - 2.0 * 1.0 / 4.0);
  EXPECT_DOUBLE_EQ(a[packed_index(2, 2)], 5.0 - 2.0 * 2.0 / 4.0);
}

}  // namespace
}  // namespace clustfit::linalg
