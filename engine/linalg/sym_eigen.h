// Eigenvalues (descending) and leading eigenvectors of a packed symmetric matrix by the
// Householder / tridiagonal route: reduction, implicit QL with a bisection fallback, inverse
// iteration, back-transformation, re-orthonormalization of clusters and a sign convention.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Result codes of sym_eigen besides base + quality.
inline constexpr int32_t kEigenInvalidArguments = 99;
inline constexpr int32_t kEigenBisectionShort = 98;
inline constexpr int32_t kEigenClusterFailed = 97;

// A: packed matrix of order n, destroyed (it receives the Householder data). w: n doubles,
// the eigenvalues, w[0] largest. m (0..n) eigenvectors go to Z (m rows of n doubles, row r
// for w[r]; none when m = 0), each of unit length, with exact-looking small elements set to
// 0 and the sign making the element sum positive (or, for a sum near 0, the largest element).
// work: 9n doubles. Returns 99 for invalid arguments (nothing written), 98 when the QL stage
// failed and bisection found fewer than n eigenvalues, 97 when a cluster could not be
// re-orthonormalized, else base + quality: base 0 (QL) or -1 (bisection fallback), quality 0
// or -10, -20, -30 for the worst acceptance class of an inverse-iteration vector. w is
// complete unless the result is 98 or 99. Reports nothing.
int32_t sym_eigen(int32_t n, double* A, double* w, int32_t m, double* Z, double* work);

}  // namespace clustfit::linalg
