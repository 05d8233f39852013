// Row-oriented solve with Bunch-Kaufman factors. The backward pass applies the multipliers
// from the last pivot to the first with interchanges before, the forward pass the transposed
// multipliers from the first to the last with interchanges after; 2 by 2 blocks are solved by
// the same scaled formulas as bk_solve. Inner products are summed for a whole pivot before they
// are added, as bk_solve does; the sums run over at most kChunk right-hand sides at a time.
// Up to kLargestFixedWidth right-hand sides, on processors with AVX, a copy of the same loops
// with the width known at compile time runs instead: the GEE passes solve for p + 1 of them per
// cluster, too few for the general loops' control to pay off. Each entry still takes the same
// products and sums in the same order (no fused multiply-add), so both give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/packed.h"
#include "engine/workers/factored_solve_internal.h"

namespace clustfit::workers {
namespace {

constexpr int32_t kChunk = 32;

void swapRows(double* a, double* b, int32_t count) {
  for (int32_t c = 0; c < count; ++c) std::swap(a[c], b[c]);
}

// b_j += scale_c * m_j over rows j < count, scale the row `from`.
void addMultiple(double* B, int32_t nrhs, int32_t count, const double* from, const double* m) {
  for (int32_t j = 0; j < count; ++j) {
    double* row = B + static_cast<int64_t>(j) * nrhs;
    const double mj = m[j];
    for (int32_t c = 0; c < nrhs; ++c) row[c] += from[c] * mj;
  }
}

// dot_c = sum_j m_j b_jc over rows j < count, for columns [first, first + width).
void dotColumns(const double* B,
                int32_t nrhs,
                int32_t count,
                const double* m,
                int32_t first,
                int32_t width,
                double* dot) {
  for (int32_t c = 0; c < width; ++c) dot[c] = 0.0;
  for (int32_t j = 0; j < count; ++j) {
    const double* row = B + static_cast<int64_t>(j) * nrhs + first;
    const double mj = m[j];
    for (int32_t c = 0; c < width; ++c) dot[c] += mj * row[c];
  }
}

// The 2 by 2 block of pivots k - 1 and k on rows b0 and b1 of `width` right-hand sides, by the
// scaled formulas of bk_solve.
inline void solveTwoByTwo(
    const double* rowK, const double* rowKm1, int32_t k, double* b1, double* b0, int32_t width) {
  const double e = rowK[k - 1];
  const double ak = rowK[k] / e;
  const double akm1 = rowKm1[k - 1] / e;
  const double denom = ak * akm1 - 1.0;
  for (int32_t c = 0; c < width; ++c) {
    const double bk = b1[c] / e;
    const double bkm1 = b0[c] / e;
    b1[c] = (akm1 * bk - bkm1) / denom;
    b0[c] = (ak * bkm1 - bk) / denom;
  }
}

constexpr int32_t kLargestFixedWidth = 16;

// The fixed-width rows below run in fours, then a pair, then a single column; every entry is one
// product and one sum (or one quotient), rounded apart, as in the general loops.

// to_c += from_c * m for the W columns.
template <int32_t W>
__attribute__((target("avx"))) inline void addMultipleOf(double* to, const double* from, double m) {
  const __m256d m4 = _mm256_set1_pd(m);
  int32_t c = 0;
  for (; c + 4 <= W; c += 4) {
    const __m256d sum =
        _mm256_add_pd(_mm256_loadu_pd(to + c), _mm256_mul_pd(_mm256_loadu_pd(from + c), m4));
    _mm256_storeu_pd(to + c, sum);
  }
  if constexpr (W % 4 >= 2) {
    const __m128d sum =
        _mm_add_pd(_mm_loadu_pd(to + c), _mm_mul_pd(_mm_loadu_pd(from + c), _mm_set1_pd(m)));
    _mm_storeu_pd(to + c, sum);
    c += 2;
  }
  if constexpr (W % 2 == 1) to[c] += from[c] * m;
}

// to_c = to_c / d for the W columns.
template <int32_t W>
__attribute__((target("avx"))) inline void divideBy(double* to, double d) {
  const __m256d d4 = _mm256_set1_pd(d);
  int32_t c = 0;
  for (; c + 4 <= W; c += 4) _mm256_storeu_pd(to + c, _mm256_div_pd(_mm256_loadu_pd(to + c), d4));
  if constexpr (W % 4 >= 2) {
    _mm_storeu_pd(to + c, _mm_div_pd(_mm_loadu_pd(to + c), _mm_set1_pd(d)));
    c += 2;
  }
  if constexpr (W % 2 == 1) to[c] = to[c] / d;
}

// to_c += sum_j m_j b_jc over rows j < count of B (W columns), the sum formed first from zero
// in the order of j.
template <int32_t W>
__attribute__((target("avx"))) inline void addDotOf(const double* B,
                                                    int32_t count,
                                                    const double* m,
                                                    double* to) {
  int32_t c = 0;
  for (; c + 4 <= W; c += 4) {
    __m256d dot = _mm256_setzero_pd();
    for (int32_t j = 0; j < count; ++j) {
      dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_set1_pd(m[j]), _mm256_loadu_pd(B + j * W + c)));
    }
    _mm256_storeu_pd(to + c, _mm256_add_pd(_mm256_loadu_pd(to + c), dot));
  }
  if constexpr (W % 4 >= 2) {
    __m128d dot = _mm_setzero_pd();
    for (int32_t j = 0; j < count; ++j) {
      dot = _mm_add_pd(dot, _mm_mul_pd(_mm_set1_pd(m[j]), _mm_loadu_pd(B + j * W + c)));
    }
    _mm_storeu_pd(to + c, _mm_add_pd(_mm_loadu_pd(to + c), dot));
    c += 2;
  }
  if constexpr (W % 2 == 1) {
    double dot = 0.0;
    for (int32_t j = 0; j < count; ++j) dot += m[j] * B[j * W + c];
    to[c] += dot;
  }
}

// The solve below for exactly W right-hand sides (W <= kChunk: one chunk).
template <int32_t W>
__attribute__((target("avx"))) void solveFixedWidth(int32_t n,
                                                    const double* A,
                                                    double* B,
                                                    const int32_t* ipiv) {
  auto row = [&](int32_t r) { return B + static_cast<int64_t>(r) * W; };
  int32_t k = n - 1;
  while (k >= 0) {
    const double* rowK = A + linalg::packed_index(k, 0);
    if (ipiv[k] >= 0) {
      if (k > 0) {
        if (ipiv[k] != k) swapRows(row(k), row(ipiv[k]), W);
        for (int32_t j = 0; j < k; ++j) addMultipleOf<W>(row(j), row(k), rowK[j]);
      }
      divideBy<W>(row(k), rowK[k]);
      k -= 1;
      continue;
    }
    const double* rowKm1 = A + linalg::packed_index(k - 1, 0);
    if (k > 1) {
      const int32_t r = -ipiv[k] - 1;
      if (r != k - 1) swapRows(row(k - 1), row(r), W);
      for (int32_t j = 0; j < k - 1; ++j) addMultipleOf<W>(row(j), row(k), rowK[j]);
      for (int32_t j = 0; j < k - 1; ++j) addMultipleOf<W>(row(j), row(k - 1), rowKm1[j]);
    }
    solveTwoByTwo(rowK, rowKm1, k, row(k), row(k - 1), W);
    k -= 2;
  }
  k = 0;
  while (k < n) {
    const bool single = ipiv[k] >= 0;
    if (k > 0) {
      addDotOf<W>(B, k, A + linalg::packed_index(k, 0), row(k));
      if (!single) addDotOf<W>(B, k, A + linalg::packed_index(k + 1, 0), row(k + 1));
      const int32_t r = single ? ipiv[k] : -ipiv[k] - 1;
      if (r != k) swapRows(row(k), row(r), W);
    }
    k += single ? 1 : 2;
  }
}

using FixedSolve = void (*)(int32_t, const double*, double*, const int32_t*);

template <int32_t... W>
constexpr auto fixedSolves(std::integer_sequence<int32_t, W...>) {
  return std::array<FixedSolve, sizeof...(W)>{&solveFixedWidth<W + 1>...};
}

// solveFixedWidth<w> at w - 1, for the processors with AVX; empty otherwise.
const std::array<FixedSolve, kLargestFixedWidth> kFixedSolves =
    linalg::avxAvailable() ? fixedSolves(std::make_integer_sequence<int32_t, kLargestFixedWidth>{})
                           : std::array<FixedSolve, kLargestFixedWidth>{};

}  // namespace

void solveFactoredRows(int32_t n, int32_t nrhs, const double* A, double* B, const int32_t* ipiv) {
  if (nrhs >= 1 && nrhs <= kLargestFixedWidth && kFixedSolves[nrhs - 1] != nullptr) {
    kFixedSolves[nrhs - 1](n, A, B, ipiv);
    return;
  }
  auto row = [&](int32_t r) { return B + static_cast<int64_t>(r) * nrhs; };
  int32_t k = n - 1;
  while (k >= 0) {
    const double* rowK = A + linalg::packed_index(k, 0);
    if (ipiv[k] >= 0) {
      if (k > 0) {
        if (ipiv[k] != k) swapRows(row(k), row(ipiv[k]), nrhs);
        addMultiple(B, nrhs, k, row(k), rowK);
      }
      double* bk = row(k);
      for (int32_t c = 0; c < nrhs; ++c) bk[c] = bk[c] / rowK[k];
      k -= 1;
      continue;
    }
    const double* rowKm1 = A + linalg::packed_index(k - 1, 0);
    if (k > 1) {
      const int32_t r = -ipiv[k] - 1;
      if (r != k - 1) swapRows(row(k - 1), row(r), nrhs);
      addMultiple(B, nrhs, k - 1, row(k), rowK);
      addMultiple(B, nrhs, k - 1, row(k - 1), rowKm1);
    }
    solveTwoByTwo(rowK, rowKm1, k, row(k), row(k - 1), nrhs);
    k -= 2;
  }
  double dot[kChunk];
  double dot1[kChunk];
  k = 0;
  while (k < n) {
    const double* rowK = A + linalg::packed_index(k, 0);
    const bool single = ipiv[k] >= 0;
    if (k > 0) {
      const double* rowK1 = single ? nullptr : A + linalg::packed_index(k + 1, 0);
      for (int32_t first = 0; first < nrhs; first += kChunk) {
        const int32_t width = std::min(kChunk, nrhs - first);
        dotColumns(B, nrhs, k, rowK, first, width, dot);
        double* bk = row(k) + first;
        for (int32_t c = 0; c < width; ++c) bk[c] += dot[c];
        if (!single) {
          dotColumns(B, nrhs, k, rowK1, first, width, dot1);
          double* bk1 = row(k + 1) + first;
          for (int32_t c = 0; c < width; ++c) bk1[c] += dot1[c];
        }
      }
      const int32_t r = single ? ipiv[k] : -ipiv[k] - 1;
      if (r != k) swapRows(row(k), row(r), nrhs);
    }
    k += single ? 1 : 2;
  }
}

}  // namespace clustfit::workers
