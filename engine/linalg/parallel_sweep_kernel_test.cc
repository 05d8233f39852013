// The banded sweep on the real host kernel: its thread group "qvepdl", events and waits.
// Banded and serial sweeps of the same matrix must agree bit for bit, and the full sweep of
// a positive definite matrix is its inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/host/kernel_access.h"
#include "engine/linalg/parallel_sweep.h"
#include "hostkernel/kernel_object.h"

namespace clustfit::linalg {
namespace {

// A packed (lower triangle by rows) positive definite matrix: B'B + n I of a seeded B.
std::vector<double> positiveDefinite(int32_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> b(static_cast<size_t>(n) * n);
  for (double& value : b) value = uniform(generator);
  std::vector<double> packed(static_cast<size_t>(n) * (n + 1) / 2);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double sum = i == j ? n : 0.0;
      for (int32_t k = 0; k < n; ++k) sum += b[k * n + i] * b[k * n + j];
      packed[i * (i + 1) / 2 + j] = sum;
    }
  }
  return packed;
}

std::vector<double> sweepAll(std::vector<double> matrix, int32_t n, int32_t bands) {
  std::vector<char> status(n);
  ParallelSweepParams params;
  params.order = n;
  params.requestedBands = bands;
  params.matrix = matrix.data();
  params.status = status.data();
  params.explicitBands = 1;
  ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
  EXPECT_NE(sweep, nullptr);
  if (sweep == nullptr) return {};
  EXPECT_EQ(sweep->context->bandCount, bands);
  for (int32_t k = 0; k < n; ++k) EXPECT_EQ(parallel_sweep_pivot(sweep, k), 0);
  parallel_sweep_destroy(sweep);
  for (char s : status) EXPECT_EQ(s, '1');
  return matrix;
}

TEST(ParallelSweepOnKernel, BandsOnTheHostThreadGroupMatchTheSerialSweep) {
  host::setHostKernel(kernel::kernelObject());
  const int32_t n = 240;
  const std::vector<double> a = positiveDefinite(n, 7);
  const std::vector<double> serial = sweepAll(a, n, 0);
  const std::vector<double> banded = sweepAll(a, n, 3);
  ASSERT_EQ(serial.size(), banded.size());
  for (size_t i = 0; i < serial.size(); ++i) ASSERT_EQ(serial[i], banded[i]) << i;

  // Fully swept: the negated inverse in the packed triangle, so A * (-S) = I.
  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        const double aik = i >= k ? a[i * (i + 1) / 2 + k] : a[k * (k + 1) / 2 + i];
        const double skj = k >= j ? banded[k * (k + 1) / 2 + j] : banded[j * (j + 1) / 2 + k];
        sum += aik * skj;
      }
      worst = std::max(worst, std::fabs(std::fabs(sum) - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-12);
}

}  // namespace
}  // namespace clustfit::linalg
