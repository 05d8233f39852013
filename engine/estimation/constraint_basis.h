// The hypothesis L beta = 0 of a score test on the active parameters: the rows of L mapped onto
// the active columns and reduced to a full-row-rank set, the orthonormal basis C of their null
// space, and the scoring update restricted to beta + C x. Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// Copies the active columns ('1' in `active`, a bytes) of the `count` rows of `values` (a
// doubles each, by rows) into `out` (count x k by rows), scales each row to unit length and
// keeps, in order, the rows whose remainder after projection on the rows kept before is longer
// than `tolerance`: zero rows (no active column in the hypothesis) and combinations of earlier
// rows go. Gives the number r kept; they fill the first r rows of `out`. `orthonormal`: k x k
// doubles of work.
int32_t independentConstraintRows(const double* values,
                                  int32_t count,
                                  int32_t a,
                                  const char* active,
                                  int32_t k,
                                  double tolerance,
                                  double* out,
                                  double* orthonormal);

// The last k - r columns of Q of the Householder QR of L' (L: r x k by rows, full row rank,
// r < k), stored by columns into `basis` (k x (k - r)): an orthonormal basis of the null space
// of L. `factor`: k x k doubles, `qraux`: k doubles of work. False when the factorization
// skips a column at `tolerance` (L not of full row rank).
bool nullSpaceBasis(const double* rows,
                    int32_t r,
                    int32_t k,
                    double tolerance,
                    double* factor,
                    double* qraux,
                    double* basis);

// The scoring update while a constraint basis C is installed (EstimationState): Hc = C'HC and
// Uc = C'U from the folded H and U, Hc factored by Bunch-Kaufman with tolerance `singular`,
// delta = C Hc^-1 Uc kept as the step, beta += delta. Gives 0, or -1 without a report when Hc
// has a zero column or a pivot that is not positive.
core::Status constrainedScoringUpdate(core::FitState* state);

}  // namespace clustfit::estimation
