// Packed outer-product updates of the row passes, A(i, j) += (alpha u_i) v_j for j <= i < n
// (lower triangle by rows), in the order of additions of the plain loops. Orders up to 16 run
// fully unrolled: a loop of one to sixteen elements per matrix row costs more in loop control
// than in arithmetic. Processors with AVX take four entries at a time; every entry is still one
// product and one sum, rounded apart (no fused multiply-add), so both give the same bits.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/linalg/cpu_dispatch.h"

namespace clustfit::workers {

inline constexpr int32_t kLargestUnrolledOrder = 16;

// Each matrix row in pairs of entries (the same products and sums as one at a time).
template <int32_t N>
inline void packedOuterUnrolled(double* A, const double* u, const double* v, double alpha) {
  double* row = A;
#pragma GCC unroll 16
  for (int32_t i = 0; i < N; ++i) {
    const double s = alpha * u[i];
    const __m128d pair = _mm_set1_pd(s);
    int32_t j = 0;
#pragma GCC unroll 8
    for (; j + 2 <= i + 1; j += 2) {
      const __m128d sum = _mm_add_pd(_mm_loadu_pd(row + j), _mm_mul_pd(pair, _mm_loadu_pd(v + j)));
      _mm_storeu_pd(row + j, sum);
    }
    if (j <= i) row[j] += s * v[j];
    row += i + 1;
  }
}

// Each matrix row in fours of entries, the rest one at a time.
template <int32_t N>
__attribute__((target("avx"))) inline void packedOuterUnrolledAvx(double* A,
                                                                  const double* u,
                                                                  const double* v,
                                                                  double alpha) {
  double* row = A;
#pragma GCC unroll 16
  for (int32_t i = 0; i < N; ++i) {
    const double s = alpha * u[i];
    const __m256d quad = _mm256_set1_pd(s);
    int32_t j = 0;
#pragma GCC unroll 4
    for (; j + 4 <= i + 1; j += 4) {
      const __m256d sum =
          _mm256_add_pd(_mm256_loadu_pd(row + j), _mm256_mul_pd(quad, _mm256_loadu_pd(v + j)));
      _mm256_storeu_pd(row + j, sum);
    }
#pragma GCC unroll 3
    for (; j <= i; ++j) row[j] += s * v[j];
    row += i + 1;
  }
}

#define CLUSTFIT_PACKED_ORDERS \
  CLUSTFIT_PACKED_ORDER(1)     \
  CLUSTFIT_PACKED_ORDER(2)     \
  CLUSTFIT_PACKED_ORDER(3)     \
  CLUSTFIT_PACKED_ORDER(4)     \
  CLUSTFIT_PACKED_ORDER(5)     \
  CLUSTFIT_PACKED_ORDER(6)     \
  CLUSTFIT_PACKED_ORDER(7)     \
  CLUSTFIT_PACKED_ORDER(8)     \
  CLUSTFIT_PACKED_ORDER(9)     \
  CLUSTFIT_PACKED_ORDER(10)    \
  CLUSTFIT_PACKED_ORDER(11)    \
  CLUSTFIT_PACKED_ORDER(12)    \
  CLUSTFIT_PACKED_ORDER(13)    \
  CLUSTFIT_PACKED_ORDER(14)    \
  CLUSTFIT_PACKED_ORDER(15)    \
  CLUSTFIT_PACKED_ORDER(16)

// The unrolled update of order n (1 to kLargestUnrolledOrder) in pairs; false for other orders.
inline bool packedOuterFixedBaseline(
    double* A, const double* u, const double* v, int32_t n, double alpha) {
  switch (n) {
#define CLUSTFIT_PACKED_ORDER(N)            \
  case N:                                   \
    packedOuterUnrolled<N>(A, u, v, alpha); \
    return true;
    CLUSTFIT_PACKED_ORDERS
#undef CLUSTFIT_PACKED_ORDER
    default:
      return false;
  }
}

// The same in fours, for processors with AVX.
__attribute__((target("avx"))) inline bool packedOuterFixedAvx(
    double* A, const double* u, const double* v, int32_t n, double alpha) {
  switch (n) {
#define CLUSTFIT_PACKED_ORDER(N)               \
  case N:                                      \
    packedOuterUnrolledAvx<N>(A, u, v, alpha); \
    return true;
    CLUSTFIT_PACKED_ORDERS
#undef CLUSTFIT_PACKED_ORDER
    default:
      return false;
  }
}

#undef CLUSTFIT_PACKED_ORDERS

// Whether this processor takes the AVX updates, settled once per process.
inline const bool kPackedUpdatesAvx = linalg::avxAvailable();

// The unrolled update of order n (1 to kLargestUnrolledOrder); false for other orders.
inline bool packedOuterFixed(double* A, const double* u, const double* v, int32_t n, double alpha) {
  return kPackedUpdatesAvx ? packedOuterFixedAvx(A, u, v, n, alpha)
                           : packedOuterFixedBaseline(A, u, v, n, alpha);
}

// A += (alpha u_i) v_j for every i, as `for i { s = alpha u_i; for j <= i: A_ij += s v_j }`.
inline void packedOuterAll(double* A, const double* u, const double* v, int32_t n, double alpha) {
  if (packedOuterFixed(A, u, v, n, alpha)) return;
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    const double s = alpha * u[i];
    for (int32_t j = 0; j <= i; ++j) row[j] += s * v[j];
    row += i + 1;
  }
}

// True when none of the n values is an infinity or a NaN.
inline bool allFinite(const double* values, int32_t n) {
  uint64_t nonFinite = 0;
  for (int32_t j = 0; j < n; ++j) {
    uint64_t bits = 0;
    std::memcpy(&bits, &values[j], sizeof bits);
    nonFinite |= static_cast<uint64_t>(((bits >> 52) & 0x7FF) == 0x7FF);
  }
  return nonFinite == 0;
}

// The update of a loop that skips the rows whose multiplier `alpha u_i` or whose u_i is zero,
// done without skipping when u, v and alpha are finite: a skipped row would add (alpha u_i) v_j
// = +-0 to every entry, and an entry that starts at +0 and only gains sums never becomes -0,
// on which alone adding a zero acts. Gives false when the caller must run its skipping loop.
inline bool packedOuterSkippable(
    double* A, const double* u, const double* v, int32_t n, double alpha) {
  if (n > kLargestUnrolledOrder || !allFinite(&alpha, 1) || !allFinite(u, n) ||
      (v != u && !allFinite(v, n))) {
    return false;
  }
  return packedOuterFixed(A, u, v, n, alpha);
}

}  // namespace clustfit::workers
