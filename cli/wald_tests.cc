// Wald statistics by a sweep of the bordered matrix [L V L', L b; b' L', 0]: after sweeping the
// pivots of L V L' that stay above the tolerance, the corner holds -(L b)' (L V L')^- (L b).
#include "cli/wald_tests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "cli/fit_checks.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Regularized lower incomplete gamma P(a, x) by its series (x < a + 1).
double lowerGammaSeries(double a, double x) {
  // The sum is 1/a + x/(a(a+1)) + ..., each term made from the one before. With x < a + 1 every
  // ratio x/(a + n) is below 1, so the terms shrink from the start.
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n < 10000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
  }
  // The factor x^a e^-x / Gamma(a) is formed in logarithms, since its parts could overflow
  // separately. This needs x > 0, which chiSquareUpperTail ensures.
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Regularized upper incomplete gamma Q(a, x) by its continued fraction (x >= a + 1), evaluated
// with the modified Lentz method.
double upperGammaFraction(double a, double x) {
  // Stands in for a zero denominator in the recurrences for c and d, so that neither divides by
  // zero.
  constexpr double kTiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int n = 1; n < 10000; ++n) {
    // For a whole `a` this becomes zero at n = a and the fraction ends there. With a = 1, h stays
    // 1/x and the result is exp(-x), the tail for two degrees of freedom.
    const double an = -n * (n - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

double chiSquareUpperTail(double x, double df) {
  // Written as a negation so that a NaN `df` is caught too.
  if (std::isnan(x) || !(df > 0)) return std::numeric_limits<double>::quiet_NaN();
  if (x <= 0) return 1.0;
  // An infinite x would otherwise give infinity minus infinity in the exponent.
  if (std::isinf(x)) return 0.0;
  const double a = df / 2.0;
  const double half = x / 2.0;
  // Each expansion is used where it converges quickly. The fraction gives the upper tail directly,
  // so a small p-value is not lost by subtracting from 1.
  return half < a + 1.0 ? 1.0 - lowerGammaSeries(a, half) : upperGammaFraction(a, half);
}

std::optional<WaldTest> waldTest(const ConstraintRows& rows, const WaldInputs& fit) {
  const size_t p = fit.active.size();
  const size_t k = fit.estimates.size();
  const auto r = static_cast<size_t>(rows.count);
  if (r == 0 || rows.values.size() != r * p || fit.covariance.size() != k * (k + 1) / 2) {
    return std::nullopt;
  }
  // L over the estimable columns.
  std::vector<size_t> compact;
  // Maps estimable positions to design columns: "1101" gives 0, 1, 3. A row {0, 1, -1, 0} then
  // becomes {0, 1, 0}.
  for (size_t c = 0; c < p; ++c) {
    if (fit.active[c] == '1') compact.push_back(c);
  }
  if (compact.size() != k) return std::nullopt;
  std::vector<double> l(r * k);
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j < k; ++j) l[i * k + j] = rows.values[i * p + compact[j]];
  }
  const auto covariance = [&](size_t i, size_t j) {
    // Only the lower triangle is stored, so the indices are swapped above the diagonal: (0, 2) is
    // read at 2*3/2 + 0 = 3.
    return i >= j ? fit.covariance[i * (i + 1) / 2 + j] : fit.covariance[j * (j + 1) / 2 + i];
  };
  // The bordered matrix, r + 1 square, by rows.
  const size_t n = r + 1;
  std::vector<double> a(n * n, 0.0);
  std::vector<double> lv(k);
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j < k; ++j) {
      double sum = 0;
      for (size_t m = 0; m < k; ++m) sum += l[i * k + m] * covariance(m, j);
      // Row i of L V, reused for every column of L V L' in that row.
      lv[j] = sum;
    }
    for (size_t i2 = 0; i2 < r; ++i2) {
      double sum = 0;
      for (size_t j = 0; j < k; ++j) sum += lv[j] * l[i2 * k + j];
      a[i * n + i2] = sum;
    }
    double lb = 0;
    for (size_t j = 0; j < k; ++j) lb += l[i * k + j] * fit.estimates[j];
    a[i * n + r] = lb;
    a[r * n + i] = lb;
  }
  std::vector<double> diagonal(r);
  // Sweeping changes the diagonal, so the tolerance is held against these starting values, which
  // makes it independent of a row's scale.
  for (size_t i = 0; i < r; ++i) diagonal[i] = a[i * n + i];
  int32_t rank = 0;
  for (size_t q = 0; q < r; ++q) {
    const double pivot = a[q * n + q];
    // Skips rows with no variance and rows that depend on earlier ones. For a row with variance
    // 0.09 and its double, the second pivot is 0.36 - 0.18*0.18/0.09 = 0, so the rank stays 1.
    if (!(diagonal[q] > 0) || !(pivot > fit.singular * diagonal[q])) continue;
    ++rank;
    for (size_t i = 0; i < n; ++i) {
      if (i == q) continue;
      for (size_t j = 0; j < n; ++j) {
        if (j == q) continue;
        // Uses row and column q before they are scaled, so the scaling loop must come after this
        // one.
        a[i * n + j] -= a[i * n + q] * a[q * n + j] / pivot;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (i == q) continue;
      a[i * n + q] /= pivot;
      a[q * n + i] /= pivot;
    }
    a[q * n + q] = -1.0 / pivot;
  }
  if (rank == 0) return std::nullopt;
  WaldTest test;
  test.degreesOfFreedom = rank;
  // The corner starts at 0 and each pivot subtracts its share: an estimate of -0.3 with variance
  // 0.01 leaves -0.09/0.01 = -9, a chi-square of 9. The max removes a slightly negative rounding
  // result.
  test.chiSquare = std::max(0.0, -a[r * n + r]);
  test.pValue = chiSquareUpperTail(test.chiSquare, rank);
  return test;
}

std::optional<EffectWaldTests> effectWaldTests(const ModelDesign& design,
                                               const CfEstimatesView& view,
                                               double singular) {
  const CfGeeResults& gee = view.gee;
  // The flag alone is not enough: without the matrix the model-based covariance is used, and the
  // title follows the same choice.
  const bool empirical = gee.empirical != 0 && gee.empiricalCovariance != nullptr;
  const double* covariance = empirical ? gee.empiricalCovariance : gee.modelCovariance;
  if (gee.formed == 0 || covariance == nullptr || gee.parameters == nullptr ||
      view.activeParameters == nullptr || gee.parameterCount <= 0 ||
      view.designColumns != design.columnCount()) {
    return std::nullopt;
  }
  const auto k = static_cast<size_t>(gee.parameterCount);
  const size_t packed = k * (k + 1) / 2;
  for (size_t i = 0; i < packed; ++i) {
    // A single missing element withholds the whole table, since it could enter any effect's
    // statistic.
    if (isMissing(covariance[i])) return std::nullopt;
  }
  // The spans point into the memory of `view`; `fit` does not outlive this call.
  WaldInputs fit;
  fit.active =
      std::span<const char>(view.activeParameters, static_cast<size_t>(view.designColumns));
  fit.estimates = std::span<const double>(gee.parameters, k);
  fit.covariance = std::span<const double>(covariance, packed);
  fit.singular = singular;
  size_t estimable = 0;
  for (const char c : fit.active) estimable += c == '1' ? 1 : 0;
  // waldTest would refuse such a mismatch as well, but then every effect would get a footnote
  // saying that nothing estimable is tested. Leaving here gives no table instead.
  if (estimable != k) return std::nullopt;

  EffectWaldTests tests;
  // A corrected sandwich is named, as in the empirical estimates' title.
  const bool corrected = empirical && gee.sandwich != CLUSTFIT_SANDWICH_ROBUST;
  tests.title = !empirical  ? "Wald Tests (Model-Based Covariance)"
                : corrected ? "Wald Tests (Empirical Covariance, " + sandwichLabel(gee.sandwich) +
                                  " Corrected)"
                            : "Wald Tests (Empirical Covariance)";
  const double m = missingValue();
  for (size_t g = 0; g < design.effects().size(); ++g) {
    const DesignEffect& effect = design.effects()[g];
    // An effect without variables is the intercept, which is not tested.
    if (effect.variables.empty()) continue;
    const ConstraintRows rows = effectConstraintRows(design, static_cast<int32_t>(g));
    const std::optional<WaldTest> test = waldTest(rows, fit);
    if (!test) {
      // The effect keeps its place in the table with missing values, and the footnote gives the
      // reason.
      tests.rows.push_back({effect.name, m, m, m});
      tests.footnotes.push_back("No Wald statistic for " + effect.name +
                                ": no estimable parameter is tested.");
      continue;
    }
    tests.rows.push_back(
        {effect.name, static_cast<double>(test->degreesOfFreedom), test->chiSquare, test->pValue});
  }
  return tests;
}

}  // namespace clustfit::cli
