// The leverage products of one cluster (leverage_correction.cc) for a fixed number of parameters
// P up to kLargestUnrolledOrder, unrolled and in pairs of entries: with clusters of a few rows
// and a dozen parameters the plain loops run five to thirteen elements at a time and spend more
// in loop control than in arithmetic. Every entry is summed in the plain loops' order, one
// product and one sum apart (no fused multiply-add), so finite data give the same bits. The
// plain loops skip exact zeros of the design rows and of F^-1; these kernels add them: a product
// with a zero factor is +-0, which leaves a sum that started at +0 unchanged, unless the other
// factor is not finite. The caller checks the leverage's diagonal and the whitened residuals,
// which a non-finite value anywhere on the way reaches, and takes the plain loops then.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "engine/workers/packed_updates_internal.h"

namespace clustfit::workers {

// acc[k / 2] (lane k % 2) += x c[k] for k < count.
inline void addScaledEntries(__m128d* acc, __m128d x, const double* c, int32_t count) {
  int32_t k = 0;
#pragma GCC unroll 8
  for (; k + 2 <= count; k += 2) {
    acc[k / 2] = _mm_add_pd(acc[k / 2], _mm_mul_pd(x, _mm_loadu_pd(c + k)));
  }
  if (k < count) acc[k / 2] = _mm_add_sd(acc[k / 2], _mm_mul_sd(x, _mm_load_sd(c + k)));
}

template <int32_t Count>
inline void storeEntries(double* out, const __m128d* acc) {
  int32_t k = 0;
#pragma GCC unroll 8
  for (; k + 2 <= Count; k += 2) _mm_storeu_pd(out + k, acc[k / 2]);
  if constexpr (Count % 2 == 1) _mm_store_sd(out + Count - 1, acc[Count / 2]);
}

// T = D C for n design rows of P (row-major) and C lower triangular (dense P x P by rows):
// T(i, k) = sum over j >= k of D(i, j) C(j, k), j ascending.
template <int32_t P>
void factorProductsFixed(const double* design, const double* factor, int32_t n, double* t) {
  for (int32_t i = 0; i < n; ++i) {
    const double* di = design + static_cast<int64_t>(i) * P;
    __m128d acc[(P + 1) / 2];
    for (__m128d& pair : acc) pair = _mm_setzero_pd();
#pragma GCC unroll 16
    for (int32_t j = 0; j < P; ++j) {
      addScaledEntries(acc, _mm_set1_pd(di[j]), factor + static_cast<int64_t>(j) * P, j + 1);
    }
    storeEntries<P>(t + static_cast<int64_t>(i) * P, acc);
  }
}

// [S r] = F^-1 [T e] (n rows of P + 1) for F^-1 by columns (column c at whitening + c n):
// row i sums F^-1(i, c) [T(c, .) e(c)] over c ascending.
template <int32_t P>
void whitenFixed(const double* whitening, const double* t, const double* e, int32_t n, double* w) {
  constexpr int32_t kWidth = P + 1;
  for (int32_t i = 0; i < n; ++i) {
    __m128d acc[(kWidth + 1) / 2];
    for (__m128d& pair : acc) pair = _mm_setzero_pd();
    for (int32_t c = 0; c < n; ++c) {
      const __m128d f = _mm_set1_pd(whitening[static_cast<int64_t>(c) * n + i]);
      const double* tc = t + static_cast<int64_t>(c) * P;
      addScaledEntries(acc, f, tc, P - P % 2);
      if constexpr (P % 2 == 1) {
        acc[P / 2] = _mm_add_pd(acc[P / 2], _mm_mul_pd(f, _mm_set_pd(e[c], tc[P - 1])));
      } else {
        acc[P / 2] = _mm_add_sd(acc[P / 2], _mm_mul_sd(f, _mm_load_sd(e + c)));
      }
    }
    storeEntries<kWidth>(w + static_cast<int64_t>(i) * kWidth, acc);
  }
}

// Q = S S' (dense n x n) for S the first P columns of the rows of P + 1: each entry summed over
// the columns in order, two entries of a row of Q at a time.
template <int32_t P>
void formLeverageFixed(const double* w, int32_t n, double* q) {
  constexpr int32_t kWidth = P + 1;
  for (int32_t a = 0; a < n; ++a) {
    const double* sa = w + static_cast<int64_t>(a) * kWidth;
    int32_t b = 0;
    for (; b + 1 <= a; b += 2) {
      const double* s0 = w + static_cast<int64_t>(b) * kWidth;
      const double* s1 = s0 + kWidth;
      __m128d sum = _mm_setzero_pd();
#pragma GCC unroll 16
      for (int32_t k = 0; k < P; ++k) {
        const __m128d pair = _mm_loadh_pd(_mm_load_sd(s0 + k), s1 + k);
        sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(sa[k]), pair));
      }
      double both[2];
      _mm_storeu_pd(both, sum);
      q[a * n + b] = both[0];
      q[b * n + a] = both[0];
      q[a * n + b + 1] = both[1];
      q[(b + 1) * n + a] = both[1];
    }
    if (b == a) {
      double sum = 0.0;
#pragma GCC unroll 16
      for (int32_t k = 0; k < P; ++k) sum += sa[k] * sa[k];
      q[a * n + a] = sum;
    }
  }
}

// The three kernels of one order.
struct LeverageKernels {
  void (*products)(const double* design, const double* factor, int32_t n, double* t);
  void (*whiten)(const double* whitening, const double* t, const double* e, int32_t n, double* w);
  void (*leverage)(const double* w, int32_t n, double* q);
};

template <size_t... Orders>
constexpr std::array<LeverageKernels, sizeof...(Orders)> leverageKernelTable(
    std::index_sequence<Orders...>) {
  return {LeverageKernels{&factorProductsFixed<static_cast<int32_t>(Orders) + 1>,
                          &whitenFixed<static_cast<int32_t>(Orders) + 1>,
                          &formLeverageFixed<static_cast<int32_t>(Orders) + 1>}...};
}

inline constexpr std::array<LeverageKernels, kLargestUnrolledOrder> kLeverageKernels =
    leverageKernelTable(std::make_index_sequence<kLargestUnrolledOrder>());

// The kernels for p parameters, or none beyond the unrolled orders.
inline const LeverageKernels* leverageKernels(int32_t p) {
  return p >= 1 && p <= kLargestUnrolledOrder ? &kLeverageKernels[p - 1] : nullptr;
}

}  // namespace clustfit::workers
