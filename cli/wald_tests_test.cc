// Wald statistics against hand computations: independent estimates (a sum of squared z values),
// a correlated pair (the 2 x 2 inverse written out), rows repeated or falling on aliased
// columns (the rank, not the row count, is the DF), and chi-square tails with closed forms.
#include "cli/wald_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

ConstraintRows rowsOf(const std::vector<std::vector<double>>& rows) {
  ConstraintRows l;
  l.count = static_cast<int32_t>(rows.size());
  for (const auto& row : rows) l.values.insert(l.values.end(), row.begin(), row.end());
  return l;
}

TEST(WaldTest, AgainstTheStatisticWrittenOut) {
  // Design columns: intercept, a1, a2 (aliased), x. Estimates over the estimable three.
  const std::string active = "1101";
  const std::vector<double> b = {1.0, 0.6, -0.3};
  // Packed lower triangle of V: var 0.04, 0.09, 0.01; cov(a1, x) = 0.012.
  const std::vector<double> v = {0.04, 0.0, 0.09, 0.0, 0.012, 0.01};
  const WaldInputs fit{active, b, v, 1e-7};

  // One column: z squared.
  std::optional<WaldTest> test = waldTest(rowsOf({{0, 0, 0, 1}}), fit);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->degreesOfFreedom, 1);
  EXPECT_NEAR(test->chiSquare, 0.09 / 0.01, 1e-12);

  // a1 and x together: b' V^-1 b with V = [[0.09, 0.012], [0.012, 0.01]].
  const double det = 0.09 * 0.01 - 0.012 * 0.012;
  const double expected = (0.6 * 0.6 * 0.01 - 2 * 0.6 * -0.3 * 0.012 + 0.09 * 0.09) / det;
  test = waldTest(rowsOf({{0, 1, 0, 0}, {0, 0, 0, 1}}), fit);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->degreesOfFreedom, 2);
  EXPECT_NEAR(test->chiSquare, expected, 1e-9 * expected);
  EXPECT_NEAR(test->pValue, std::exp(-expected / 2), 1e-12);

  // The contrast a1 - a2 with a2 aliased is a1 alone; a repeated row adds no degree of freedom.
  test = waldTest(rowsOf({{0, 1, -1, 0}, {0, 2, -2, 0}}), fit);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->degreesOfFreedom, 1);
  EXPECT_NEAR(test->chiSquare, 0.36 / 0.09, 1e-12);

  // Only the aliased column: nothing to test.
  EXPECT_FALSE(waldTest(rowsOf({{0, 0, 1, 0}}), fit));
  EXPECT_FALSE(waldTest(rowsOf({}), fit));
}

TEST(ChiSquareUpperTail, ClosedFormsAndKnownQuantiles) {
  for (const double x : {0.01, 0.5, 2.0, 7.5, 40.0, 300.0}) {
    SCOPED_TRACE(x);
    // Two degrees of freedom: exp(-x/2); one: erfc(sqrt(x/2)); four: (1 + x/2) exp(-x/2).
    EXPECT_NEAR(chiSquareUpperTail(x, 2), std::exp(-x / 2), 1e-14 + 1e-12 * std::exp(-x / 2));
    const double one = std::erfc(std::sqrt(x / 2));
    EXPECT_NEAR(chiSquareUpperTail(x, 1), one, 1e-14 + 1e-10 * one);
    const double four = (1 + x / 2) * std::exp(-x / 2);
    EXPECT_NEAR(chiSquareUpperTail(x, 4), four, 1e-14 + 1e-10 * four);
  }
  // The 5% points of 1 and 3 degrees of freedom.
  EXPECT_NEAR(chiSquareUpperTail(3.841458820694124, 1), 0.05, 1e-12);
  EXPECT_NEAR(chiSquareUpperTail(7.814727903251178, 3), 0.05, 1e-12);
  EXPECT_EQ(chiSquareUpperTail(0, 3), 1.0);
}

}  // namespace
}  // namespace clustfit::cli
