// Householder QR (LINPACK DQRDC without pivoting), formation of Q by backward accumulation
// of the reflections, and back substitution. Columns are strided by the leading dimension.
#include "engine/linalg/qr.h"

#include <cmath>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/vector_kernels_internal.h"

namespace clustfit::linalg {
namespace {

// Reduces a row-major matrix in place to reflections plus R, then either solves with R or expands
// the stored reflections into Q. A and qraux carry the state between the steps: factorImpl leaves
// the reflection vectors on and below A's diagonal and R's diagonal in qraux, triSolveImpl can
// read that diagonal back, and formQImpl overwrites both. Solve with R or copy it out before
// forming Q. The Impl templates are instantiated for a baseline and an AVX instruction set, and
// the undecorated entry points pick one at run time.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t factorImpl(int32_t m,
                                          int32_t n,
                                          int32_t nrhs,
                                          int32_t lda,
                                          int32_t ldb,
                                          double tol,
                                          double* A,
                                          double* B,
                                          double* qraux) {
  const int32_t k = m < n ? m : n;
  int32_t skipped = 0;
  for (int32_t l = 0; l < k; ++l) {
    // Cleared before the skip test, so a skipped column leaves a zero diagonal that triSolveImpl
    // later detects and counts.
    qraux[l] = 0.0;
    // The cast comes before the multiplication because l * lda can exceed 32 bits: 50000 * 50000
    // is 2.5e9.
    double* u = A + static_cast<int64_t>(l) * lda + l;
    const int32_t len = m - l;
    double nrm = vecNorm2Impl<Isa>(len, lda, u);
    // Written as a negated comparison so that a norm equal to tol is skipped, which with tol 0
    // catches an exactly zero column. A NaN norm is factored instead, so the NaN spreads into the
    // results.
    if (!(nrm > tol) && !std::isnan(nrm)) {
      // The zero marks H_l as the identity for formQImpl. Entries below it, row l of R and B stay
      // as they are.
      u[0] = 0.0;
      ++skipped;
      continue;
    }
    // Giving nrm the sign of u[0] makes the scaled u[0] non-negative, so adding 1 below cannot
    // cancel.
    if (u[0] < 0.0) {
      nrm = -nrm;
    }
    for (int32_t i = 0; i < len; ++i) {
      u[static_cast<int64_t>(i) * lda] /= nrm;
    }
    // For the column (2, -1, 2), nrm is 3, u becomes (5/3, -1/3, 2/3) and qraux[l] becomes -3.
    u[0] += 1.0;
    qraux[l] = -nrm;
    const double ul = u[0];
    // The scaling makes u'u equal 2 * u[0], so the reflection reduces to col - u * (u'col) / u[0].
    // Updating the columns to the right also leaves their row l entries as finished R values.
    for (int32_t j = l + 1; j < n; ++j) {
      double* col = A + static_cast<int64_t>(l) * lda + j;
      const double t = -isaDot<Isa>(u, lda, col, lda, len) / ul;
      for (int32_t i = 0; i < len; ++i) {
        col[static_cast<int64_t>(i) * lda] += t * u[static_cast<int64_t>(i) * lda];
      }
    }
    if (B == nullptr) {
      continue;
    }
    // B gets the same reflections as A, but its columns are strided by ldb while u keeps stride
    // lda.
    for (int32_t j = 0; j < nrhs; ++j) {
      double* col = B + static_cast<int64_t>(l) * ldb + j;
      const double t = -isaDot<Isa>(u, lda, col, ldb, len) / ul;
      for (int32_t i = 0; i < len; ++i) {
        col[static_cast<int64_t>(i) * ldb] += t * u[static_cast<int64_t>(i) * lda];
      }
    }
  }
  return skipped;
}

// Starts from the identity and applies the reflections last to first, replacing each stored vector
// by a column of Q as it goes.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t
formQImpl(int32_t m, int32_t n, int32_t lda, double* A, double* qraux) {
  // Q needs m entries in every row, so a narrower stride would make rows overlap. The test comes
  // before any write.
  if (lda < m) {
    return -1;
  }
  const int32_t k = m < n ? m : n;
  auto at = [&](int32_t r, int32_t c) -> double& { return A[static_cast<int64_t>(r) * lda + c]; };
  for (int32_t r = 0; r < k; ++r) {
    for (int32_t c = r + 1; c < k; ++c) {
      at(r, c) = 0.0;
    }
  }
  // Columns k to m-1 hold no reflection vector and start as identity columns. With n >= m there
  // are none.
  for (int32_t r = 0; r < m; ++r) {
    for (int32_t c = k; c < m; ++c) {
      at(r, c) = r == c ? 1.0 : 0.0;
    }
  }
  int32_t skipped = 0;
  // Going backward means step l only has to touch rows and columns from l on, since the product so
  // far is still the identity outside that block.
  for (int32_t l = k - 1; l >= 0; --l) {
    const int32_t len = m - l;
    // The vector is copied out because its column is about to become part of Q. It fills
    // qraux[l..m-1], which is why qraux needs m entries here and loses R's diagonal.
    double* u = qraux + l;
    for (int32_t i = 0; i < len; ++i) {
      u[i] = at(l + i, l);
    }
    for (int32_t r = 0; r < m; ++r) {
      at(r, l) = r == l ? 1.0 : 0.0;
    }
    const double ul = u[0];
    // A zero head is factorImpl's skip mark. Column l stays a unit vector, and the division by ul
    // is avoided.
    if (ul == 0.0) {
      ++skipped;
      continue;
    }
    // Columns left of l still hold reflection vectors that later steps need, so the update starts
    // at l.
    for (int32_t j = l; j < m; ++j) {
      double* col = &at(l, j);
      const double t = isaDot<Isa>(u, 1, col, lda, len) / ul;
      for (int32_t i = 0; i < len; ++i) {
        col[static_cast<int64_t>(i) * lda] -= t * u[i];
      }
    }
  }
  return skipped;
}

// Solves one right-hand side at a time from the last row up. Solution c is stored contiguously at
// X + c * ldx, so X holds solutions as rows although B holds right-hand sides as columns.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t triSolveImpl(int32_t n,
                                            int32_t nrhs,
                                            int32_t lda,
                                            int32_t ldb,
                                            int32_t ldx,
                                            const double* A,
                                            const double* B,
                                            double* X,
                                            const double* diag) {
  // Also keeps the final division by nrhs from dividing by zero.
  if (nrhs <= 0) {
    return 0;
  }
  int32_t zeros = 0;
  for (int32_t c = 0; c < nrhs; ++c) {
    double* x = X + static_cast<int64_t>(c) * ldx;
    for (int32_t i = n - 1; i >= 0; --i) {
      const double* rowI = A + static_cast<int64_t>(i) * lda;
      // Sums the unknowns already solved, x[i+1..n-1]. The length is 0 for the last row.
      const double sum = isaDot<Isa>(rowI + i + 1, 1, x + i + 1, 1, n - 1 - i);
      const double s = B[static_cast<int64_t>(i) * ldb + c] - sum;
      // After qr_factor the diagonal of A holds the heads of the reflection vectors, not R, so
      // diag must then be given.
      const double r = diag != nullptr ? diag[i] : rowI[i];
      // NaN compares unequal to zero and divides.
      if (r != 0.0) {
        x[i] = s / r;
      } else {
        x[i] = 0.0;
        ++zeros;
      }
    }
  }
  // Every right-hand side meets the same zero diagonals, so the division is exact: one zero with
  // three right-hand sides counts 3 and returns 1.
  return zeros / nrhs;
}

}  // namespace

int32_t qr_factor_baseline(int32_t m,
                           int32_t n,
                           int32_t nrhs,
                           int32_t lda,
                           int32_t ldb,
                           double tol,
                           double* A,
                           double* B,
                           double* qraux) {
  return factorImpl<BaselineIsa>(m, n, nrhs, lda, ldb, tol, A, B, qraux);
}

// Call directly only when the CPU supports AVX; qr_factor tests avxAvailable() first.
CLUSTFIT_TARGET_AVX int32_t qr_factor_avx(int32_t m,
                                          int32_t n,
                                          int32_t nrhs,
                                          int32_t lda,
                                          int32_t ldb,
                                          double tol,
                                          double* A,
                                          double* B,
                                          double* qraux) {
  return factorImpl<AvxIsa>(m, n, nrhs, lda, ldb, tol, A, B, qraux);
}

int32_t qr_factor(int32_t m,
                  int32_t n,
                  int32_t nrhs,
                  int32_t lda,
                  int32_t ldb,
                  double tol,
                  double* A,
                  double* B,
                  double* qraux) {
  return avxAvailable() ? qr_factor_avx(m, n, nrhs, lda, ldb, tol, A, B, qraux)
                        : qr_factor_baseline(m, n, nrhs, lda, ldb, tol, A, B, qraux);
}

int32_t qr_form_q_baseline(int32_t m, int32_t n, int32_t lda, double* A, double* qraux) {
  return formQImpl<BaselineIsa>(m, n, lda, A, qraux);
}

CLUSTFIT_TARGET_AVX int32_t
qr_form_q_avx(int32_t m, int32_t n, int32_t lda, double* A, double* qraux) {
  return formQImpl<AvxIsa>(m, n, lda, A, qraux);
}

// Passes the -1 refusal and the skip count of the chosen variant through unchanged.
int32_t qr_form_q(int32_t m, int32_t n, int32_t lda, double* A, double* qraux) {
  return avxAvailable() ? qr_form_q_avx(m, n, lda, A, qraux)
                        : qr_form_q_baseline(m, n, lda, A, qraux);
}

int32_t tri_solve_upper_baseline(int32_t n,
                                 int32_t nrhs,
                                 int32_t lda,
                                 int32_t ldb,
                                 int32_t ldx,
                                 const double* A,
                                 const double* B,
                                 double* X,
                                 const double* diag) {
  return triSolveImpl<BaselineIsa>(n, nrhs, lda, ldb, ldx, A, B, X, diag);
}

CLUSTFIT_TARGET_AVX int32_t tri_solve_upper_avx(int32_t n,
                                                int32_t nrhs,
                                                int32_t lda,
                                                int32_t ldb,
                                                int32_t ldx,
                                                const double* A,
                                                const double* B,
                                                double* X,
                                                const double* diag) {
  return triSolveImpl<AvxIsa>(n, nrhs, lda, ldb, ldx, A, B, X, diag);
}

int32_t tri_solve_upper(int32_t n,
                        int32_t nrhs,
                        int32_t lda,
                        int32_t ldb,
                        int32_t ldx,
                        const double* A,
                        const double* B,
                        double* X,
                        const double* diag) {
  return avxAvailable() ? tri_solve_upper_avx(n, nrhs, lda, ldb, ldx, A, B, X, diag)
                        : tri_solve_upper_baseline(n, nrhs, lda, ldb, ldx, A, B, X, diag);
}

}  // namespace clustfit::linalg
