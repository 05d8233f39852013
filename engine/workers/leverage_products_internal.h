// The leverage products of one cluster (leverage_correction.cc) for a fixed number of parameters
// P up to kLargestUnrolledOrder, unrolled, in pairs of entries (fours with AVX for the first
// two): with clusters of a few rows and a dozen parameters the plain loops run five to thirteen
// elements at a time and spend more in loop control than in arithmetic. Every entry is summed
// in the plain loops' order, one product and one sum apart (no fused multiply-add), so finite
// data give the same bits. The plain loops skip exact zeros of the design rows and of F^-1;
// these kernels add them: a product with a zero factor is +-0, which leaves a sum that started
// at +0 unchanged, unless the other factor is not finite. The caller checks the leverage's
// diagonal and the whitened residuals, which a non-finite value anywhere on the way reaches, and
// takes the plain loops then.
#pragma once

#include <immintrin.h>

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

// Processors with AVX take four entries at a time in the first two products. A four may reach
// past the last of the P entries; it is then read and written under a mask, so that no access
// leaves the row. In T = D C the fours of row j of C run past entry j into the strict upper part,
// which the fit thread zeroes, so they add +-0 there as the skipped zeros do.

// The lanes below count (1 to 4) set.
__attribute__((target("avx"))) inline __m256i laneMask(int32_t count) {
  return _mm256_set_epi64x(count > 3 ? -1 : 0, count > 2 ? -1 : 0, count > 1 ? -1 : 0, -1);
}

template <int32_t P>
__attribute__((target("avx"))) inline __m256d loadFour(const double* row, int32_t g) {
  constexpr int32_t kLast = P - 4 * ((P - 1) / 4);  // entries of the last four
  return 4 * g + 4 <= P ? _mm256_loadu_pd(row + 4 * g)
                        : _mm256_maskload_pd(row + 4 * g, laneMask(kLast));
}

template <int32_t P>
__attribute__((target("avx"))) inline void storeFours(double* row, const __m256d* acc) {
  constexpr int32_t kFours = (P + 3) / 4;
  constexpr int32_t kLast = P - 4 * (kFours - 1);
#pragma GCC unroll 4
  for (int32_t g = 0; g + 1 < kFours; ++g) _mm256_storeu_pd(row + 4 * g, acc[g]);
  if constexpr (kLast == 4) {
    _mm256_storeu_pd(row + 4 * (kFours - 1), acc[kFours - 1]);
  } else {
    _mm256_maskstore_pd(row + 4 * (kFours - 1), laneMask(kLast), acc[kFours - 1]);
  }
}

template <int32_t P>
__attribute__((target("avx"))) void factorProductsAvx(const double* design,
                                                      const double* factor,
                                                      int32_t n,
                                                      double* t) {
  constexpr int32_t kFours = (P + 3) / 4;
  for (int32_t i = 0; i < n; ++i) {
    const double* di = design + static_cast<int64_t>(i) * P;
    __m256d acc[kFours];
    for (__m256d& four : acc) four = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int32_t j = 0; j < P; ++j) {
      const __m256d x = _mm256_set1_pd(di[j]);
      const double* c = factor + static_cast<int64_t>(j) * P;
#pragma GCC unroll 4
      for (int32_t g = 0; g <= j / 4; ++g) {
        acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(x, loadFour<P>(c, g)));
      }
    }
    storeFours<P>(t + static_cast<int64_t>(i) * P, acc);
  }
}

template <int32_t P>
__attribute__((target("avx"))) void whitenAvx(
    const double* whitening, const double* t, const double* e, int32_t n, double* w) {
  constexpr int32_t kFours = (P + 3) / 4;
  for (int32_t i = 0; i < n; ++i) {
    __m256d acc[kFours];
    for (__m256d& four : acc) four = _mm256_setzero_pd();
    double r = 0.0;
    for (int32_t c = 0; c < n; ++c) {
      const double f = whitening[static_cast<int64_t>(c) * n + i];
      const __m256d fs = _mm256_set1_pd(f);
      const double* tc = t + static_cast<int64_t>(c) * P;
#pragma GCC unroll 4
      for (int32_t g = 0; g < kFours; ++g) {
        acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(fs, loadFour<P>(tc, g)));
      }
      r += f * e[c];
    }
    double* wi = w + static_cast<int64_t>(i) * (P + 1);
    storeFours<P>(wi, acc);
    wi[P] = r;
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

template <size_t... Orders>
constexpr std::array<LeverageKernels, sizeof...(Orders)> leverageKernelTableAvx(
    std::index_sequence<Orders...>) {
  return {LeverageKernels{&factorProductsAvx<static_cast<int32_t>(Orders) + 1>,
                          &whitenAvx<static_cast<int32_t>(Orders) + 1>,
                          &formLeverageFixed<static_cast<int32_t>(Orders) + 1>}...};
}

inline constexpr std::array<LeverageKernels, kLargestUnrolledOrder> kLeverageKernels =
    leverageKernelTable(std::make_index_sequence<kLargestUnrolledOrder>());
inline constexpr std::array<LeverageKernels, kLargestUnrolledOrder> kLeverageKernelsAvx =
    leverageKernelTableAvx(std::make_index_sequence<kLargestUnrolledOrder>());

// The kernels for p parameters in pairs or, with avx, in fours; none beyond the unrolled orders.
inline const LeverageKernels* leverageKernelsOf(int32_t p, bool avx) {
  if (p < 1 || p > kLargestUnrolledOrder) return nullptr;
  return avx ? &kLeverageKernelsAvx[p - 1] : &kLeverageKernels[p - 1];
}

// The kernels this processor takes.
inline const LeverageKernels* leverageKernels(int32_t p) {
  return leverageKernelsOf(p, kPackedUpdatesAvx);
}

}  // namespace clustfit::workers
