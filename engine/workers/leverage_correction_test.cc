// (I - Q)^-1/2 r of the Kauermann-Carroll correction against the eigen-decomposition of the
// library's Householder route, on both sides of the trace where the series gives way to the
// Jacobi method, and a leverage eigenvalue at 1, which must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linalg/packed.h"
#include "engine/linalg/sym_eigen.h"
#include "engine/workers/leverage_correction_internal.h"

namespace clustfit::workers {
namespace {

// Q = S S' (n x n, row-major) for a random n x 3 S, scaled to the given trace.
std::vector<double> leverageWithTrace(int32_t n, double trace, std::mt19937_64& random) {
  std::normal_distribution<double> normal;
  const int32_t rank = 3;
  std::vector<double> s(static_cast<size_t>(n) * rank);
  for (double& v : s) v = normal(random);
  std::vector<double> q(static_cast<size_t>(n) * n);
  double sum = 0.0;
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b < n; ++b) {
      double v = 0.0;
      for (int32_t k = 0; k < rank; ++k) v += s[a * rank + k] * s[b * rank + k];
      q[a * n + b] = v;
    }
    sum += q[a * n + a];
  }
  for (double& v : q) v *= trace / sum;
  return q;
}

// V diag((1 - lambda)^-1/2) V' r by the packed Householder decomposition.
std::vector<double> referenceRoot(int32_t n, const std::vector<double>& q, const double* r) {
  std::vector<double> packed(linalg::packed_size(n));
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b <= a; ++b) packed[linalg::packed_index(a, b)] = q[a * n + b];
  }
  std::vector<double> w(n), z(static_cast<size_t>(n) * n), work(9 * static_cast<size_t>(n));
  EXPECT_GE(linalg::sym_eigen(n, packed.data(), w.data(), n, z.data(), work.data()), -1);
  std::vector<double> out(n, 0.0);
  for (int32_t k = 0; k < n; ++k) {
    const double* v = z.data() + static_cast<size_t>(k) * n;
    double projection = 0.0;
    for (int32_t i = 0; i < n; ++i) projection += v[i] * r[i];
    projection /= std::sqrt(1.0 - w[k]);
    for (int32_t i = 0; i < n; ++i) out[i] += v[i] * projection;
  }
  return out;
}

TEST(LeverageCorrection, InverseRootMatchesTheEigenDecompositionAtEveryLeverage) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  // Tiny leverages (a few series terms), up to the largest trace the series takes, and beyond
  // it (the Jacobi route), for orders of one to a long cluster.
  for (const int32_t n : {1, 2, 5, 12}) {
    for (const double trace : {0.0, 1e-6, 1e-3, 0.2, 0.5, 0.5000001, 0.8, 0.97}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", trace " << trace);
      std::vector<double> q = leverageWithTrace(n, trace, random);
      const int32_t stride = 3;
      std::vector<double> r(static_cast<size_t>(n) * stride);
      for (double& v : r) v = normal(random);
      std::vector<double> rows(n);
      for (int32_t i = 0; i < n; ++i) rows[i] = r[i * stride];
      const std::vector<double> expected = referenceRoot(n, q, rows.data());
      std::vector<double> vectors(static_cast<size_t>(n) * n), scratch(2 * n), out(n);
      ASSERT_TRUE(inverseRootComplementTimes(
          n, q.data(), r.data(), stride, 1e-12, vectors.data(), scratch.data(), out.data()));
      // The series is summed to the rounding; the Jacobi method stops at an off-diagonal norm
      // of 1e-12 relative.
      const double tolerance = trace <= 0.5 ? 1e-14 : 1e-12;
      for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(out[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << "row " << i;
      }
    }
  }
}

TEST(LeverageCorrection, InverseRootRefusesALeverageOfOne) {
  // Q = u u' with |u| = 1: eigenvalue 1 (I - Q singular), trace 1.
  const int32_t n = 4;
  const double u[n] = {0.5, -0.5, 0.5, 0.5};
  std::vector<double> q(n * n);
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b < n; ++b) q[a * n + b] = u[a] * u[b];
  }
  const double r[n] = {1.0, 2.0, -1.0, 0.5};
  std::vector<double> vectors(n * n), scratch(2 * n), out(n);
  EXPECT_FALSE(inverseRootComplementTimes(
      n, q.data(), r, 1, 1e-10, vectors.data(), scratch.data(), out.data()));
}

}  // namespace
}  // namespace clustfit::workers
