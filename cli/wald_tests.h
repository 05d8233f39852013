// Wald tests of the model's effects: for each effect the hypothesis L beta = 0 of its score test
// (effectConstraintRows), tested with the fit's covariance of the estimates (the empirical one
// when the fit has a subject). Aliased design columns carry no estimate and no variance, so L is
// taken over the estimable columns only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/constraint_rows.h"
#include "cli/design.h"
#include "cli/host_tables.h"
#include "include/clustfit/results.h"

namespace clustfit::cli {

struct WaldTest {
  int32_t degreesOfFreedom = 0;  // rank of L V L'
  double chiSquare = 0;          // (L b)' (L V L')^- (L b)
  double pValue = 1;             // upper tail of chi-square with that many degrees of freedom
};

// The fit that the tests read: `active` holds one byte per design column ('1' estimable, '0'
// aliased); `estimates` and the packed lower triangle `covariance` run over the estimable
// columns in design order.
struct WaldInputs {
  std::span<const char> active;
  std::span<const double> estimates;
  std::span<const double> covariance;  // k(k+1)/2, (i, j) at i(i+1)/2 + j for j <= i
  double singular = 1e-7;              // relative pivot tolerance of the generalized inverse
};

// The Wald test of `rows` (over all design columns); none when the rows hold no testable
// combination of estimable parameters (rank 0) or the inputs do not fit together.
std::optional<WaldTest> waldTest(const ConstraintRows& rows, const WaldInputs& fit);

// The rows of "WaldTests": every effect of `design` but the intercept, tested with the GEE fit of
// `view` (its empirical covariance when it has one, else the model-based one; `title` names
// which, and the small-sample correction of an empirical one). An effect that gives no test has a
// row of missing values and a footnote. None when the fit's parameters are not the design's
// estimable columns (multinomial models) or its covariance was not formed.
struct EffectWaldTests {
  std::string title;
  std::vector<ScoreTestRow> rows;
  std::vector<std::string> footnotes;
};
std::optional<EffectWaldTests> effectWaldTests(const ModelDesign& design,
                                               const CfEstimatesView& view,
                                               double singular);

// Upper tail probability of the chi-square distribution with `df` degrees of freedom at `x`.
double chiSquareUpperTail(double x, double df);

}  // namespace clustfit::cli
