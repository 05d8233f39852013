// Test helpers for the family and link tests: a Richardson-extrapolated central difference and
// a relative comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

namespace clustfit::families::testing_util {

// Central difference of f at x with steps h and h/2 combined by Richardson extrapolation
// (error O(h^4)), so that a tolerance of 1e-8 separates a correct derivative from a wrong one.
template <typename F>
double richardsonDerivative(F f, double x, double h) {
  auto central = [&](double step) { return (f(x + step) - f(x - step)) / (2.0 * step); };
  return (4.0 * central(h / 2.0) - central(h)) / 3.0;
}

// |actual - expected| <= tolerance * max(|expected|, floor).
inline void expectClose(double actual, double expected, double tolerance, double floor = 1.0) {
  const double scale = std::fmax(std::fabs(expected), floor);
  EXPECT_LE(std::fabs(actual - expected), tolerance * scale)
      << "actual " << actual << " expected " << expected;
}

}  // namespace clustfit::families::testing_util
