// Single-threaded sweep of one pivot. Row k first gets provisional signed multipliers w_j so
// that one pass updates rows above and below the pivot; a last pass over row k then gives it its
// final signs. Net effect: A_kj (j < k) ends as -A_kj/d, A_ik (i > k) as +A_ik/d, A_kk as 1/d.
#include "engine/linalg/sweep.h"

#include <cmath>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

CLUSTFIT_LINALG_INLINE bool pivotPasses(double d, double tol) {
  if (std::isnan(d) || std::isnan(tol)) {
    return true;
  }
  return tol >= 0.0 ? d > tol : std::fabs(d) > -tol;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void sweepPivotImpl(
    double* A, int32_t k, int32_t n, char* status, double* v, double tol) {
  double* rowK = A + packed_index(k, 0);
  const double d = rowK[k];
  if (!pivotPasses(d, tol)) {
    return;
  }
  const double c = 1.0 / d;
  rowK[k] = c;
  const bool f = status[k] == kSwept;
  status[k] = f ? kNotSwept : kSwept;
  auto agrees = [&](int32_t j) { return (status[j] == kSwept) == f; };

  for (int32_t j = 0; j < k; ++j) {
    v[j] = rowK[j];
  }
  v[k] = 0.0;
  for (int32_t i = k + 1; i < n; ++i) {
    const double aik = A[packed_index(i, k)];
    v[i] = agrees(i) ? aik : -aik;
  }
  for (int32_t j = 0; j < k; ++j) {
    rowK[j] = agrees(j) ? c * rowK[j] : -c * rowK[j];
  }
  for (int32_t i = k + 1; i < n; ++i) {
    A[packed_index(i, k)] *= c;
  }
  for (int32_t i = 0; i < k; ++i) {
    double* row = A + packed_index(i, 0);
    const double w = rowK[i];
    for (int32_t h = 0; h <= i; ++h) {
      row[h] -= v[h] * w;
    }
  }
  for (int32_t i = k + 1; i < n; ++i) {
    double* row = A + packed_index(i, 0);
    const double m = row[k];
    for (int32_t j = 0; j <= i; ++j) {
      row[j] -= v[j] * m;
    }
  }
  for (int32_t j = 0; j < k; ++j) {
    if (agrees(j)) {
      rowK[j] = -rowK[j];
    }
  }
}

}  // namespace

void sweep_pivot_baseline(double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
  sweepPivotImpl<BaselineIsa>(A, k, n, status, work, tol);
}

CLUSTFIT_TARGET_AVX void sweep_pivot_avx(
    double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
  sweepPivotImpl<AvxIsa>(A, k, n, status, work, tol);
}

void sweep_pivot(double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
  if (avxAvailable()) {
    sweep_pivot_avx(A, k, n, status, work, tol);
  } else {
    sweep_pivot_baseline(A, k, n, status, work, tol);
  }
}

}  // namespace clustfit::linalg
