// Modified Cholesky factorization in the manner of Schnabel and Eskow (1990): a symmetric
// permutation P and a non-negative diagonal E, as small as the two-phase rules allow, with
// P A P' + E = L L'. A positive definite matrix with margin gets E = 0 (pivoted Cholesky on
// the largest diagonal). Never fails; NaN propagates.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Default for tau1 and tau2 <= 0: the cube root of the unit roundoff.
inline constexpr double kModifiedCholeskyTau = 4.806217383937356e-6;

// Factors packed A (order n) in place into L (lower triangle by rows). perm (n int32): on
// return perm[c] is the input index of the row and column placed at position c. E (n doubles,
// or none): the perturbation per pivot position. work: n doubles. Returns the largest
// perturbation added (0 when none). Dispatched.
double mchol_factor(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work);
double mchol_factor_baseline(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work);
double mchol_factor_avx(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work);

// For each column c of B (row-major, leading dimension ldb) solves L x = P b_c, with
// (P b)_i = b_perm[i], by forward substitution into X + c*ldx; L_ii is replaced by diag[i]
// when diag is given. A zero pivot gives x_i = 0 and is counted; returns the count divided
// by nrhs. Dispatched.
int32_t tri_solve_lower_packed(int32_t n,
                               int32_t nrhs,
                               int32_t ldb,
                               int32_t ldx,
                               const int32_t* perm,
                               const double* L,
                               const double* B,
                               double* X,
                               const double* diag);
int32_t tri_solve_lower_packed_baseline(int32_t n,
                                        int32_t nrhs,
                                        int32_t ldb,
                                        int32_t ldx,
                                        const int32_t* perm,
                                        const double* L,
                                        const double* B,
                                        double* X,
                                        const double* diag);
int32_t tri_solve_lower_packed_avx(int32_t n,
                                   int32_t nrhs,
                                   int32_t ldb,
                                   int32_t ldx,
                                   const int32_t* perm,
                                   const double* L,
                                   const double* B,
                                   double* X,
                                   const double* diag);

}  // namespace clustfit::linalg
