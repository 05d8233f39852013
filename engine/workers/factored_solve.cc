// Row-oriented solve with Bunch-Kaufman factors. The backward pass applies the multipliers
// from the last pivot to the first with interchanges before, the forward pass the transposed
// multipliers from the first to the last with interchanges after; 2 by 2 blocks are solved by
// the same scaled formulas as bk_solve. Inner products are summed for a whole pivot before they
// are added, as bk_solve does; the sums run over at most kChunk right-hand sides at a time.
// The few right-hand sides of a GEE cluster (the p + 1 columns of [D e]) have loops of a fixed
// length, which the compiler unrolls; the operations on each right-hand side are the same.
#include <algorithm>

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

// The solve for kWidth right-hand sides, or `count` of them when kWidth is 0.
template <int32_t kWidth>
void solveRows(int32_t n, int32_t count, const double* A, double* B, const int32_t* ipiv) {
  const int32_t nrhs = kWidth > 0 ? kWidth : count;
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
    const double e = rowK[k - 1];
    const double ak = rowK[k] / e;
    const double akm1 = rowKm1[k - 1] / e;
    const double denom = ak * akm1 - 1.0;
    double* b1 = row(k);
    double* b0 = row(k - 1);
    for (int32_t c = 0; c < nrhs; ++c) {
      const double bk = b1[c] / e;
      const double bkm1 = b0[c] / e;
      b1[c] = (akm1 * bk - bkm1) / denom;
      b0[c] = (ak * bkm1 - bk) / denom;
    }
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

}  // namespace

void solveFactoredRows(int32_t n, int32_t nrhs, const double* A, double* B, const int32_t* ipiv) {
  switch (nrhs) {
    case 2:
      return solveRows<2>(n, nrhs, A, B, ipiv);
    case 3:
      return solveRows<3>(n, nrhs, A, B, ipiv);
    case 4:
      return solveRows<4>(n, nrhs, A, B, ipiv);
    case 5:
      return solveRows<5>(n, nrhs, A, B, ipiv);
    case 6:
      return solveRows<6>(n, nrhs, A, B, ipiv);
    case 7:
      return solveRows<7>(n, nrhs, A, B, ipiv);
    case 8:
      return solveRows<8>(n, nrhs, A, B, ipiv);
    case 9:
      return solveRows<9>(n, nrhs, A, B, ipiv);
    default:
      return solveRows<0>(n, nrhs, A, B, ipiv);
  }
}

}  // namespace clustfit::workers
