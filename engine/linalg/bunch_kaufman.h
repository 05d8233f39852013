// Bunch-Kaufman diagonal pivoting A = U D U' of a packed symmetric matrix (the LINPACK packed
// scheme run from the last row to the first, read in the lower-by-rows layout), and the solve
// with its factors. Singularity is a count of pivot columns treated as zero, never an error.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Optional output of bk_factor: five doubles in this order.
struct BkInertia {
  double detMantissa;  // 1 <= |m| < 10, or 0
  double detExponent;  // det = detMantissa * 10^detExponent
  double positives;    // pivot values > tol
  double negatives;    // pivot values < -tol
  double zeros;        // pivot values with magnitude <= tol
};

// Factors packed A (order n) in place: D blocks on and next to the diagonal, multipliers
// elsewhere. ipiv (n int32): a 1 by 1 pivot at row k holds the row interchanged with k (k when
// none, and for a column treated as zero); both rows of a 2 by 2 block k-1, k hold -(r+1), r
// the row interchanged with k-1. A pivot column whose largest magnitude is <= tol is treated
// as zero. Returns the number of such columns; inertia (may be none) receives the determinant
// (0 when the count is nonzero) and the signs of the pivot values. NaN propagates.
// Dispatched: both variants give identical results.
int32_t bk_factor(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv);
int32_t bk_factor_baseline(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv);
int32_t bk_factor_avx(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv);

// Solves A X = B with the factors of bk_factor, overwriting B (n rows, row-major, leading
// dimension ldb; right-hand side c is column c). No zero-pivot protection: an exactly zero
// pivot divides by zero under the caller's floating-point environment.
void bk_solve(
    int32_t n, int32_t nrhs, int32_t ldb, const double* A, double* B, const int32_t* ipiv);

}  // namespace clustfit::linalg
