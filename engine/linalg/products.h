// Quadratic forms, congruences, sandwiches and dense products over packed symmetric and
// row-major dense operands. The full symmetric matrix behind a packed operand is used: row k
// is the packed row k followed by column k read down the packed block. All results go to
// caller storage (symmetric results as packed lower triangles); nothing is allocated or
// reported. Counts of 0 or less give empty loops.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// m = 1: out[0] = x'Ax (work unused); m > 1: packed m x m out = X'AX, X stored by columns
// (column c at X + c*n). accumulate nonzero adds to out. work: n doubles. Dispatched.
void packed_xtax(const double* A,
                 int32_t n,
                 const double* X,
                 int32_t m,
                 double* out,
                 double* work,
                 int32_t accumulate);
void packed_xtax_baseline(const double* A,
                          int32_t n,
                          const double* X,
                          int32_t m,
                          double* out,
                          double* work,
                          int32_t accumulate);
void packed_xtax_avx(const double* A,
                     int32_t n,
                     const double* X,
                     int32_t m,
                     double* out,
                     double* work,
                     int32_t accumulate);

// C = op(A) op(B) (or C += with accumulate), op the transpose when trans is nonzero; C is
// row-major and contiguous. Each element is one guarded BLAS dot product. A 1 x 1 op(A) or
// op(B) with mismatched inner dimensions scales the other operand; any other mismatch
// leaves C untouched.
void mat_mul(double* C,
             int32_t accumulate,
             const double* A,
             int32_t rowsA,
             int32_t colsA,
             int32_t transA,
             const double* B,
             int32_t rowsB,
             int32_t colsB,
             int32_t transB);

// Packed a x a out = lower triangle of Q'RS; Q and S are count x a row-major, R packed of
// order count.
void packed_congruence(
    double* out, const double* Q, const double* R, const double* S, int32_t a, int32_t count);

// out (count x a, row-major) = R Q, R packed of order count, Q count x a.
void packed_times_dense(double* out, const double* R, const double* Q, int32_t count, int32_t a);

// out (count x n) = Q R, Q count x n, R packed of order n; returns count.
int32_t dense_times_packed(double* out, const double* Q, const double* R, int32_t count, int32_t n);

// Packed out = lower triangle of P Q R, all packed of order n.
void packed_triple_product(
    double* out, const double* P, const double* Q, const double* R, int32_t n);

// A += alpha x x'. Refused (returns 0, A unchanged) when alpha is 0.0 or missing or any x_i
// is missing; otherwise returns 1. Rows with x_i == 0.0 are skipped.
int32_t packed_rank1_update(const double* x, int32_t n, double alpha, double* A);

// x'Ax with x read at stride incx. Dispatched.
double packed_quad_form(const double* x, const double* A, int32_t n, int32_t incx);
double packed_quad_form_baseline(const double* x, const double* A, int32_t n, int32_t incx);
double packed_quad_form_avx(const double* x, const double* A, int32_t n, int32_t incx);

// Packed m x m out_ij = x_i'A x_j over the rows of X (m x n row-major), skipping exact zeros
// of x_i (NaN is not skipped); alpha nonzero adds alpha times the value. Dispatched.
void packed_row_quad_forms(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha);
void packed_row_quad_forms_baseline(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha);
void packed_row_quad_forms_avx(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha);

// Packed n x n out_ij = X_i'A X_j over the columns of X (m x n row-major), A packed of order
// m; work: m doubles; alpha nonzero adds alpha times the value.
void packed_col_quad_forms(const double* X,
                           const double* A,
                           double* out,
                           int32_t m,
                           int32_t n,
                           double* work,
                           int32_t alpha);

}  // namespace clustfit::linalg
