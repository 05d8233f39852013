// Instruction-set policies for the two compiled variants of the dispatched routines. A routine
// body is a template on the policy, forced inline into a baseline wrapper and into a wrapper
// compiled for AVX, so one source gives both variants. The AVX policy reduces in four
// interleaved partial sums; that order of additions is the only difference in results.
#pragma once

#include <stdint.h>

#define CLUSTFIT_LINALG_INLINE inline __attribute__((always_inline))
#define CLUSTFIT_TARGET_AVX __attribute__((target("avx")))

namespace clustfit::linalg {

struct BaselineIsa {
  static constexpr int32_t kLanes = 1;
};

struct AvxIsa {
  static constexpr int32_t kLanes = 4;
};

// sum of x[i*incx] * y[i*incy] for i < n.
template <class Isa>
CLUSTFIT_LINALG_INLINE double isaDot(
    const double* x, int64_t incx, const double* y, int64_t incy, int32_t n) {
  int32_t i = 0;
  double s = 0.0;
  if constexpr (Isa::kLanes == 4) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    for (; i + 4 <= n; i += 4) {
      s0 += x[i * incx] * y[i * incy];
      s1 += x[(i + 1) * incx] * y[(i + 1) * incy];
      s2 += x[(i + 2) * incx] * y[(i + 2) * incy];
      s3 += x[(i + 3) * incx] * y[(i + 3) * incy];
    }
    s = (s0 + s1) + (s2 + s3);
  }
  for (; i < n; ++i) {
    s += x[i * incx] * y[i * incy];
  }
  return s;
}

// Row k of the full symmetric matrix behind packed A (order n) times x (stride incx):
// A_k0..A_kk from the packed row, then A_(k+1)k, A_(k+2)k, ... down the packed column.
template <class Isa>
CLUSTFIT_LINALG_INLINE double isaPackedRowDot(
    const double* A, int32_t k, int32_t n, const double* x, int64_t incx) {
  const int64_t row = static_cast<int64_t>(k) * (k + 1) / 2;
  double s = isaDot<Isa>(A + row, 1, x, incx, k + 1);
  int64_t at = row + k + k + 1;  // element (k+1, k)
  for (int32_t i = k + 1; i < n; ++i) {
    s += A[at] * x[i * incx];
    at += i + 1;
  }
  return s;
}

}  // namespace clustfit::linalg
