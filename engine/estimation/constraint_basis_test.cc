// Constraint rows on the active columns, the orthonormal basis of their null space, and the
// scoring step restricted to it, against the definitions: the kept rows span the hypothesis,
// C'C = I and L C = 0, and the restricted step is the solution of the bordered system
// [H L'; L 0] [delta; lambda] = [U; 0].
#include "engine/estimation/constraint_basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

constexpr double kTolerance = 1e-13;

// Solves the dense n x n system A x = b (row-major) by Gaussian elimination with partial
// pivoting.
std::vector<double> solveDense(std::vector<double> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
    }
    for (size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[pivot * n + c]);
    std::swap(b[col], b[pivot]);
    for (size_t r = col + 1; r < n; ++r) {
      const double f = a[r * n + col] / a[col * n + col];
      for (size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n);
  for (size_t i = n; i-- > 0;) {
    double sum = b[i];
    for (size_t c = i + 1; c < n; ++c) sum -= a[i * n + c] * x[c];
    x[i] = sum / a[i * n + i];
  }
  return x;
}

TEST(ConstraintRows, KeepTheIndependentRowsOnTheActiveColumns) {
  // Four design columns, the third aliased: k = 3.
  const char* active = "1101";
  const std::vector<double> values = {
      1, 0, 5, 0,  // only an active 1: kept
      0, 0, 7, 0,  // nothing on the active columns: dropped
      2, 0, 1, 0,  // twice the first on the active columns: dropped
      1, 1, 0, 1,  // independent: kept
      0, 3, 0, 3,  // a combination of the kept rows: dropped
  };
  std::vector<double> out(9, -1.0);
  std::vector<double> work(9, 0.0);
  const int32_t r =
      independentConstraintRows(values.data(), 5, 4, active, 3, 1e-9, out.data(), work.data());
  ASSERT_EQ(r, 2);
  const double s = 1.0 / std::sqrt(3.0);
  const double expected[] = {1, 0, 0, s, s, s};
  for (int32_t i = 0; i < 6; ++i) EXPECT_NEAR(out[i], expected[i], kTolerance) << i;
}

TEST(ConstraintRows, StopAtFullRank) {
  const std::vector<double> values = {1, 0, 0, 1, 1, 1};
  std::vector<double> out(4, 0.0);
  std::vector<double> work(4, 0.0);
  EXPECT_EQ(independentConstraintRows(values.data(), 3, 2, "11", 2, 1e-9, out.data(), work.data()),
            2);
}

TEST(NullSpaceBasis, IsOrthonormalAndAnnihilatedByTheRows) {
  const int32_t k = 5;
  const int32_t r = 2;
  const std::vector<double> rows = {0.3, -1.2, 0.5, 2.0, 0.1, 1.0, 0.4, -0.7, 0.0, 0.9};
  std::vector<double> factor(k * k), qraux(k), basis(k * (k - r));
  ASSERT_TRUE(nullSpaceBasis(rows.data(), r, k, 1e-9, factor.data(), qraux.data(), basis.data()));
  for (int32_t a = 0; a < k - r; ++a) {
    for (int32_t b = 0; b < k - r; ++b) {
      double dot = 0.0;
      for (int32_t i = 0; i < k; ++i) dot += basis[a * k + i] * basis[b * k + i];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, kTolerance) << a << "," << b;
    }
    for (int32_t c = 0; c < r; ++c) {
      double dot = 0.0;
      for (int32_t i = 0; i < k; ++i) dot += rows[c * k + i] * basis[a * k + i];
      EXPECT_NEAR(dot, 0.0, kTolerance) << "row " << c << " column " << a;
    }
  }
}

TEST(NullSpaceBasis, RefusesRowsOfDeficientRank) {
  const std::vector<double> rows = {1, 2, 3, 2, 4, 6};
  std::vector<double> factor(9), qraux(3), basis(3);
  EXPECT_FALSE(nullSpaceBasis(rows.data(), 2, 3, 1e-9, factor.data(), qraux.data(), basis.data()));
}

// The scoring update on a fit state holding only what it reads.
struct UpdateFixture {
  std::unique_ptr<core::FitState> state = std::make_unique<core::FitState>();
  ComponentModel model{};
  std::vector<double> h, u, step, beta, basis, work;
  std::vector<int32_t> pivots;

  UpdateFixture(std::vector<double> information, std::vector<double> score, int32_t k) {
    h = std::move(information);
    u = std::move(score);
    step.assign(k, 0.0);
    beta.assign(k + 1, 0.5);
    pivots.assign(k, 0);
    work.assign(linalg::packed_size(k) + 2 * k, 0.0);
    EstimationState& est = state->estimation;
    est.spec = &model.spec;
    est.results = &model.results;
    est.estimates = &model.estimates;
    model.spec.activeCount = k;
    model.results.information = h.data();
    model.results.score = u.data();
    model.results.step = step.data();
    model.results.pivots = pivots.data();
    model.estimates.parameters = beta.data();
    est.singularTolerance = 1e-9;
    est.constraintWork = work.data();
  }
};

TEST(ConstrainedScoringUpdate, SolvesTheBorderedSystem) {
  // H positive definite (packed lower by rows), one constraint b0 - b2 = 0.
  const int32_t k = 3;
  UpdateFixture f({4.0, 1.0, 3.0, 0.5, -0.2, 2.0}, {1.0, -2.0, 0.5}, k);
  const std::vector<double> l = {1.0 / std::sqrt(2.0), 0.0, -1.0 / std::sqrt(2.0)};
  std::vector<double> factor(k * k), qraux(k);
  f.basis.assign(k * (k - 1), 0.0);
  ASSERT_TRUE(nullSpaceBasis(l.data(), 1, k, 1e-9, factor.data(), qraux.data(), f.basis.data()));
  f.state->estimation.constraintBasis = f.basis.data();
  f.state->estimation.constraintCount = 1;
  ASSERT_EQ(constrainedScoringUpdate(f.state.get()).code(), 0);

  std::vector<double> bordered(16, 0.0);
  for (int32_t i = 0; i < k; ++i) {
    for (int32_t j = 0; j < k; ++j) bordered[i * 4 + j] = f.h[linalg::packed_index(i, j)];
    bordered[i * 4 + 3] = l[i];
    bordered[3 * 4 + i] = l[i];
  }
  const std::vector<double> solution = solveDense(bordered, {1.0, -2.0, 0.5, 0.0});
  for (int32_t i = 0; i < k; ++i) {
    EXPECT_NEAR(f.step[i], solution[i], kTolerance) << i;
    EXPECT_NEAR(f.beta[i], 0.5 + solution[i], kTolerance) << i;
  }
  EXPECT_EQ(f.beta[k], 0.5) << "the scale slot is not a regression parameter";
}

TEST(ConstrainedScoringUpdate, FailsWithoutReportOnANonPositiveRestriction) {
  // H indefinite along the free direction (1, 0): C'HC = -1.
  UpdateFixture f({-1.0, 0.0, 1.0}, {1.0, 1.0}, 2);
  f.basis = {1.0, 0.0};
  f.state->estimation.constraintBasis = f.basis.data();
  f.state->estimation.constraintCount = 1;
  EXPECT_TRUE(constrainedScoringUpdate(f.state.get()).isAlreadyReported());
  EXPECT_EQ(f.beta[0], 0.5);
  EXPECT_EQ(f.state->worstSeverity, 0);
}

}  // namespace
}  // namespace clustfit::estimation
