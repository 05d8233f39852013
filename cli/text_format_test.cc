// appendShortestNumber writes what shortestNumberText gives: whole numbers around the points
// where the exponent form becomes the shorter one, their negatives, fractions, the limits of
// the direct path and the values to_chars or the special texts handle.
#include "cli/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace clustfit::cli {
namespace {

void expectSameText(double value) {
  std::string appended = "x,";
  appendShortestNumber(&appended, value);
  EXPECT_EQ(appended, "x," + shortestNumberText(value)) << value;
}

TEST(AppendShortestNumber, WritesTheShortestText) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -2.25,
                                1e-7,
                                1e15,
                                1e15 - 1,
                                9007199254740992.0,
                                1e22,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min()};
  for (int64_t whole = -200000; whole <= 200000; whole += 7) values.push_back(whole);
  // Digits followed by zeros: the plain and the exponent form change places here.
  for (const double lead : {1.0, 12.0, 123.0, 1234.0, 12345.0, 123456789.0}) {
    for (double scaled = lead; scaled < 1e16; scaled *= 10.0) {
      values.push_back(scaled);
      values.push_back(-scaled);
      values.push_back(scaled + 1.0);
    }
  }
  std::mt19937_64 random(20261218);
  std::uniform_real_distribution<double> uniform(-1e6, 1e6);
  for (int32_t i = 0; i < 2000; ++i) {
    const double value = uniform(random);
    values.push_back(value);
    values.push_back(std::trunc(value));
  }
  for (const double value : values) expectSameText(value);
}

}  // namespace
}  // namespace clustfit::cli
