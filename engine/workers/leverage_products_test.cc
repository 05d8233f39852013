// The unrolled leverage kernels, in pairs and (where the processor has AVX) in fours, against
// the plain loops they replace, bit for bit, at every unrolled order and several cluster sizes,
// with exact zeros in the design rows (class columns) and in F^-1 as the covariance pass meets
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/workers/leverage_products_internal.h"

namespace clustfit::workers {
namespace {

struct ClusterData {
  int32_t n;
  int32_t p;
  std::vector<double> design;     // n x p
  std::vector<double> factor;     // p x p, lower triangular
  std::vector<double> whitening;  // n x n by columns
  std::vector<double> residuals;  // n
};

ClusterData randomCluster(int32_t n, int32_t p, std::mt19937_64& random) {
  std::normal_distribution<double> normal;
  std::bernoulli_distribution zero(0.3);
  ClusterData data{n, p, {}, {}, {}, {}};
  for (int32_t i = 0; i < n * p; ++i) data.design.push_back(zero(random) ? 0.0 : normal(random));
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k < p; ++k) data.factor.push_back(k <= j ? normal(random) : 0.0);
  }
  for (int32_t i = 0; i < n * n; ++i) {
    data.whitening.push_back(zero(random) ? 0.0 : normal(random));
  }
  for (int32_t i = 0; i < n; ++i) data.residuals.push_back(normal(random));
  return data;
}

// The plain loops: every entry a sum from +0 in ascending order of its terms, zeros skipped.
void referenceProducts(const ClusterData& c,
                       std::vector<double>* t,
                       std::vector<double>* w,
                       std::vector<double>* q) {
  const int32_t n = c.n;
  const int32_t p = c.p;
  t->assign(static_cast<size_t>(n) * p, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < p; ++j) {
      const double x = c.design[i * p + j];
      if (x == 0.0) continue;
      for (int32_t k = 0; k <= j; ++k) (*t)[i * p + k] += x * c.factor[j * p + k];
    }
  }
  w->assign(static_cast<size_t>(n) * (p + 1), 0.0);
  for (int32_t col = 0; col < n; ++col) {
    for (int32_t i = 0; i < n; ++i) {
      const double f = c.whitening[col * n + i];
      if (f == 0.0) continue;
      for (int32_t j = 0; j < p; ++j) (*w)[i * (p + 1) + j] += f * (*t)[col * p + j];
      (*w)[i * (p + 1) + p] += f * c.residuals[col];
    }
  }
  q->assign(static_cast<size_t>(n) * n, 0.0);
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b < n; ++b) {
      double sum = 0.0;
      for (int32_t k = 0; k < p; ++k) sum += (*w)[a * (p + 1) + k] * (*w)[b * (p + 1) + k];
      (*q)[a * n + b] = sum;
    }
  }
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(LeverageKernels, MatchThePlainLoopsBitForBit) {
  std::mt19937_64 random(20261218);
  std::vector<bool> variants = {false};
  if (linalg::avxAvailable()) variants.push_back(true);
  for (const bool avx : variants) {
    for (int32_t p = 1; p <= kLargestUnrolledOrder; ++p) {
      const LeverageKernels* kernels = leverageKernelsOf(p, avx);
      ASSERT_NE(kernels, nullptr) << p;
      for (const int32_t n : {1, 2, 3, 5, 6}) {
        const ClusterData c = randomCluster(n, p, random);
        std::vector<double> t, w, q;
        referenceProducts(c, &t, &w, &q);
        std::vector<double> kt(t.size(), -1.0), kw(w.size(), -1.0), kq(q.size(), -1.0);
        kernels->products(c.design.data(), c.factor.data(), n, kt.data());
        kernels->whiten(c.whitening.data(), kt.data(), c.residuals.data(), n, kw.data());
        kernels->leverage(kw.data(), n, kq.data());
        EXPECT_TRUE(sameBits(kt, t)) << "T, p " << p << " n " << n << " avx " << avx;
        EXPECT_TRUE(sameBits(kw, w)) << "[S r], p " << p << " n " << n << " avx " << avx;
        EXPECT_TRUE(sameBits(kq, q)) << "Q, p " << p << " n " << n << " avx " << avx;
      }
    }
  }
  EXPECT_EQ(leverageKernels(kLargestUnrolledOrder + 1), nullptr);
  EXPECT_EQ(leverageKernels(0), nullptr);
}

}  // namespace
}  // namespace clustfit::workers
