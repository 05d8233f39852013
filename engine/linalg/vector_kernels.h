// Small vector kernels used by all numeric code of the engine: stateless, allocation-free,
// never failing. Lengths are int32; a length of 0 or less is a no-op (reductions give 0.0).
// The output comes first; only the aliasing named per kernel is allowed. In-place updates of
// three or more elements go to BLAS daxpy under the floating-point guard.
#pragma once

#include <stdint.h>

namespace clustfit::linalg {

// z[i] = x[i] + y[i]; z may alias x.
void vec_add(double* z, const double* x, const double* y, int32_t n);

// z[i] = alpha*x[i] + y[i]; z may alias y or x. Note y comes before the scaled x. With
// alpha == 0.0 an in-place call does nothing and otherwise z becomes a copy of y.
void vec_axpy(double* z, const double* y, const double* x, int32_t n, double alpha);

// y[i] += alpha*x[i]; nothing when alpha == 0.0.
void vec_axpy_inplace(double* y, const double* x, int32_t n, double alpha);

// z[i] = alpha*x[i]; z may alias x. alpha == 0.0 is not special (0*NaN stays NaN).
void vec_scale(double* z, const double* x, int32_t n, double alpha);

// Sum of x[i]*y[i], contiguous; the products are added pairwise in index order (each pair
// summed first, then added to the total, an odd last product at the end). No BLAS.
double vec_dot(const double* x, const double* y, int32_t n);

// Sum of x[i*incx]*y[i*incy] by BLAS ddot under the guard; 0.0 without a call for n < 1.
double vec_dot_strided(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n);

// Sum of x[i] in index order.
double vec_sum(const double* x, int32_t n);

// Largest |x_i|: contiguous through BLAS idamax (unguarded), strided by an own loop.
// 0.0 for n <= 0.
double vec_absmax(const double* x, int32_t n);
double vec_absmax(const double* x, int32_t n, int32_t incx);

// Euclidean norm of the strided vector, scaled by its largest magnitude so that it neither
// overflows nor underflows. Dispatched: vec_norm2 picks the AVX or the baseline variant;
// both are callable directly and differ only in the order of additions.
double vec_norm2(int32_t n, int32_t incx, const double* x);
double vec_norm2_baseline(int32_t n, int32_t incx, const double* x);
double vec_norm2_avx(int32_t n, int32_t incx, const double* x);

}  // namespace clustfit::linalg
