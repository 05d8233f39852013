// Stages of sym_eigen. The tridiagonal matrix is d (diagonal), e (e[i] between rows i-1 and
// i, e[0] = 0) and e2 (e[i]^2, 0 where the matrix splits; e2[0] is the order marker read by
// inverse iteration, 2 for descending). Eigenvalues carry the 1-based number of the block
// between splits they belong to (tags).
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// Householder reduction of packed A (TRED3 on the lower triangle by rows); A keeps the
// Householder vectors and, on its diagonal, their scale*sqrt(h). Dispatched.
void tridiag_reduce(int32_t n, double* A, double* d, double* e, double* e2);
void tridiag_reduce_baseline(int32_t n, double* A, double* d, double* e, double* e2);
void tridiag_reduce_avx(int32_t n, double* A, double* d, double* e, double* e2);

// Implicit QL (IMTQLV form): all eigenvalues into w, descending, with tags; zeroes e2 at the
// splits it finds and sets e2[0] = 2. r1: n doubles. Returns 0, or a negative value when an
// eigenvalue needs more than 50 sweeps or stagnates.
int32_t tridiag_ql_values(
    int32_t n, const double* d, const double* e, double* e2, double* w, int32_t* tags, double* r1);

// Bisection (TRIDIB form) for the `count` largest eigenvalues, descending, with tags; eps1 > 0
// is an absolute tolerance, otherwise a relative one per block is used. rv4, rv5: n doubles.
// Returns the number found.
int32_t tridiag_bisect_values(int32_t n,
                              const double* d,
                              const double* e,
                              double* e2,
                              int32_t count,
                              double eps1,
                              double* w,
                              int32_t* tags,
                              double* rv4,
                              double* rv5);

// Inverse iteration (TINVIT form) for w[0..m-1] into the rows of Z (n doubles each); rv1, rv2,
// rv3, rv4, rv6: n doubles each. Returns 0 or the most negative acceptance code (-10, -20,
// -30). Dispatched.
int32_t tridiag_inverse_iteration(int32_t n,
                                  const double* d,
                                  const double* e,
                                  const double* e2,
                                  int32_t m,
                                  const double* w,
                                  const int32_t* tags,
                                  double* Z,
                                  double* rv1,
                                  double* rv2,
                                  double* rv3,
                                  double* rv4,
                                  double* rv6);
int32_t tridiag_inverse_iteration_baseline(int32_t n,
                                           const double* d,
                                           const double* e,
                                           const double* e2,
                                           int32_t m,
                                           const double* w,
                                           const int32_t* tags,
                                           double* Z,
                                           double* rv1,
                                           double* rv2,
                                           double* rv3,
                                           double* rv4,
                                           double* rv6);
int32_t tridiag_inverse_iteration_avx(int32_t n,
                                      const double* d,
                                      const double* e,
                                      const double* e2,
                                      int32_t m,
                                      const double* w,
                                      const int32_t* tags,
                                      double* Z,
                                      double* rv1,
                                      double* rv2,
                                      double* rv3,
                                      double* rv4,
                                      double* rv6);

// Applies the Householder transformations kept in A (TRBAK3 form) to the m rows of Z.
void tridiag_back_transform(int32_t n, const double* A, int32_t m, double* Z);

// Replaces the eigenvectors of every cluster of two or more close eigenvalues
// (|w_i - w_i-1| < 1.110223024625157e-13 * norm of the tridiagonal matrix) by an orthonormal
// basis of their span (Householder QR with column pivoting). work: 4n doubles. Returns 0, or
// 97 when a pivot norm is at most 2.2250738585072018e-307. Dispatched.
int32_t eigvec_cluster_orthonormalize(int32_t n,
                                      const double* d,
                                      const double* e,
                                      int32_t m,
                                      const double* w,
                                      double* Z,
                                      double* work);
int32_t eigvec_cluster_orthonormalize_baseline(int32_t n,
                                               const double* d,
                                               const double* e,
                                               int32_t m,
                                               const double* w,
                                               double* Z,
                                               double* work);
int32_t eigvec_cluster_orthonormalize_avx(int32_t n,
                                          const double* d,
                                          const double* e,
                                          int32_t m,
                                          const double* w,
                                          double* Z,
                                          double* work);

// Zeroes elements with |v_i| <= n*1.110223024625157e-14 and fixes the sign of each of the m
// rows of Z. Dispatched.
void eigvec_sign_normalize(int32_t n, int32_t m, double* Z);
void eigvec_sign_normalize_baseline(int32_t n, int32_t m, double* Z);
void eigvec_sign_normalize_avx(int32_t n, int32_t m, double* Z);

// Row k of the full symmetric matrix behind packed A (order n) times x.
double packed_row_dot(const double* A, int32_t k, int32_t n, const double* x);

}  // namespace clustfit::linalg
