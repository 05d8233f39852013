// The row-oriented solve gives the bits of linalg::bk_solve column by column, on seeded random
// symmetric matrices that are positive definite (1 by 1 pivots) and indefinite (2 by 2 blocks
// and interchanges), for one, a few (the widths of a GEE cluster's [D e]) and many right-hand
// sides.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/workers/factored_solve_internal.h"

namespace clustfit::workers {
namespace {

struct Case {
  int32_t n;
  int32_t nrhs;
  bool definite;
};

TEST(FactoredSolve, SameBitsAsTheColumnSolve) {
  const Case cases[] = {{1, 1, true},
                        {2, 3, false},
                        {5, 14, true},
                        {5, 14, false},
                        {5, 11, false},
                        {6, 16, true},
                        {7, 40, false},
                        {9, 1, false},
                        {12, 33, true},
                        {3, 65, false},
                        {3, 2, false},
                        {4, 5, false},
                        {4, 5, true},
                        {6, 9, false},
                        {8, 7, false}};
  std::mt19937_64 generator(20261215);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  int32_t twoByTwoBlocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " nrhs " << c.nrhs);
    std::vector<double> a(static_cast<size_t>(linalg::packed_size(c.n)));
    for (int32_t i = 0; i < c.n; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double value = uniform(generator);
        if (i == j) value = c.definite ? value + c.n + 1.0 : 0.1 * value;
        a[static_cast<size_t>(linalg::packed_index(i, j))] = value;
      }
    }
    std::vector<int32_t> pivots(static_cast<size_t>(c.n));
    ASSERT_EQ(linalg::bk_factor(c.n, 1e-12, nullptr, a.data(), pivots.data()), 0);
    for (int32_t pivot : pivots) twoByTwoBlocks += pivot < 0 ? 1 : 0;
    std::vector<double> b(static_cast<size_t>(c.n * c.nrhs));
    for (double& value : b) value = uniform(generator);
    std::vector<double> byColumns = b;
    linalg::bk_solve(c.n, c.nrhs, c.nrhs, a.data(), byColumns.data(), pivots.data());
    solveFactoredRows(c.n, c.nrhs, a.data(), b.data(), pivots.data());
    EXPECT_EQ(std::memcmp(b.data(), byColumns.data(), b.size() * sizeof(double)), 0);
  }
  EXPECT_GT(twoByTwoBlocks, 0);
}

}  // namespace
}  // namespace clustfit::workers
