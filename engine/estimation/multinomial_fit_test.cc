// The Hessian of a cumulative model in the cumulative intercepts against the plain product
// J'HJ of the chain rule (t = J theta, J with 1 on the diagonal and -1 below it), on a seeded
// random symmetric matrix with slope rows.
#include "engine/estimation/multinomial_fit.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/linalg/packed.h"

namespace clustfit::estimation {
namespace {

TEST(CumulativeHessianTransform, EqualsTheChainRuleProduct) {
  for (const auto& [levels, order] : {std::pair{3, 5}, std::pair{4, 3}, std::pair{5, 7}}) {
    SCOPED_TRACE(::testing::Message() << levels << " levels, order " << order);
    const int32_t d = levels - 1;
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    std::vector<double> h(static_cast<size_t>(order) * order);
    for (int32_t i = 0; i < order; ++i) {
      for (int32_t j = 0; j <= i; ++j) h[i * order + j] = h[j * order + i] = uniform(random);
    }
    std::vector<double> jacobian(static_cast<size_t>(order) * order, 0.0);
    for (int32_t i = 0; i < order; ++i) jacobian[i * order + i] = 1.0;
    for (int32_t i = 1; i < d; ++i) jacobian[i * order + i - 1] = -1.0;
    std::vector<double> packed(static_cast<size_t>(linalg::packed_size(order)));
    for (int32_t i = 0; i < order; ++i) {
      for (int32_t j = 0; j <= i; ++j) packed[linalg::packed_index(i, j)] = h[i * order + j];
    }
    cumulativeHessianTransform(packed.data(), order, levels);
    for (int32_t i = 0; i < order; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double expected = 0.0;
        for (int32_t a = 0; a < order; ++a) {
          for (int32_t b = 0; b < order; ++b) {
            expected += jacobian[a * order + i] * h[a * order + b] * jacobian[b * order + j];
          }
        }
        EXPECT_NEAR(packed[linalg::packed_index(i, j)], expected, 1e-13) << i << ", " << j;
      }
    }
  }
}

TEST(CumulativeIntercepts, AreRunningSumsOfTheIncrements) {
  double beta[] = {-1.0, 0.5, 0.25, 3.0};
  toCumulativeIntercepts(beta, /*levels=*/4);
  EXPECT_EQ(beta[0], -1.0);
  EXPECT_EQ(beta[1], -0.5);
  EXPECT_EQ(beta[2], -0.25);
  EXPECT_EQ(beta[3], 3.0);  // a slope
}

}  // namespace
}  // namespace clustfit::estimation
