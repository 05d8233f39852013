// Householder QR of a dense row-major matrix with a rank tolerance, the full orthogonal factor,
// and back substitution with the triangular factor. After qr_factor column l holds the
// Householder vector u (u_l on the diagonal, between 1 and 2), R lies above the diagonal and
// qraux[l] = R_ll; H_l = I - u u'/u_l acts on rows l..m-1. A skipped column has u_l = 0 and
// qraux[l] = 0.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Factors A (m x n, leading dimension lda) for l < min(m, n); columns whose remaining norm is
// at most tol (NaN never) are skipped. B (nrhs columns, leading dimension ldb, or none)
// receives H_k-1 ... H_0 B = Q'B. qraux: n doubles. Returns the number of skipped columns.
// Dispatched.
int32_t qr_factor(int32_t m,
                  int32_t n,
                  int32_t nrhs,
                  int32_t lda,
                  int32_t ldb,
                  double tol,
                  double* A,
                  double* B,
                  double* qraux);
int32_t qr_factor_baseline(int32_t m,
                           int32_t n,
                           int32_t nrhs,
                           int32_t lda,
                           int32_t ldb,
                           double tol,
                           double* A,
                           double* B,
                           double* qraux);
int32_t qr_factor_avx(int32_t m,
                      int32_t n,
                      int32_t nrhs,
                      int32_t lda,
                      int32_t ldb,
                      double tol,
                      double* A,
                      double* B,
                      double* qraux);

// Overwrites the factored A with the full m x m orthogonal factor Q = H_0 ... H_k-1
// (k = min(m, n)); qraux: m doubles of scratch. Returns the number of skipped reflections,
// or -1 (A unchanged) when lda < m. The last m - n columns span the orthogonal complement of
// the factored columns. Dispatched.
int32_t qr_form_q(int32_t m, int32_t n, int32_t lda, double* A, double* qraux);
int32_t qr_form_q_baseline(int32_t m, int32_t n, int32_t lda, double* A, double* qraux);
int32_t qr_form_q_avx(int32_t m, int32_t n, int32_t lda, double* A, double* qraux);

// For each column c of B (n x nrhs, leading dimension ldb) solves R x = b_c by back
// substitution into X + c*ldx, R the upper triangle of A (lda), its diagonal from diag when
// given (pass qraux after qr_factor). A zero diagonal gives x_i = 0 and is counted; returns
// the zero count divided by nrhs. Dispatched.
int32_t tri_solve_upper(int32_t n,
                        int32_t nrhs,
                        int32_t lda,
                        int32_t ldb,
                        int32_t ldx,
                        const double* A,
                        const double* B,
                        double* X,
                        const double* diag);
int32_t tri_solve_upper_baseline(int32_t n,
                                 int32_t nrhs,
                                 int32_t lda,
                                 int32_t ldb,
                                 int32_t ldx,
                                 const double* A,
                                 const double* B,
                                 double* X,
                                 const double* diag);
int32_t tri_solve_upper_avx(int32_t n,
                            int32_t nrhs,
                            int32_t lda,
                            int32_t ldb,
                            int32_t ldx,
                            const double* A,
                            const double* B,
                            double* X,
                            const double* diag);

}  // namespace clustfit::linalg
