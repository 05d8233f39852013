// Schnabel-Eskow modified Cholesky. Phase one is pivoted Cholesky on the largest diagonal for
// as long as every later diagonal stays at least delta; phase two pivots on the smallest
// Gerschgorin quantity w_j = sum_i |A_ij| - A_jj and adds the non-decreasing perturbation
// that makes the pivot dominate its column, and the last 2 by 2 block is shifted by its
// eigenvalues.
#include "engine/linalg/modified_cholesky.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

// Factors a symmetric matrix, raised on its diagonal where needed to make it positive definite, as
// P(A + E)P' = LL', and solves with the lower factor. L replaces the packed lower triangle of A,
// and perm[i] names the original row now at position i. Phase one runs as long as no shift is
// needed; phase two takes over at the position where it stopped and never goes back. E follows the
// pivoted order, and the solver applies the same perm to the right-hand sides. Public functions
// select the baseline or AVX build of one template body.
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSmall = 1.491668147e-154;

CLUSTFIT_LINALG_INLINE double& at(double* A, int32_t i, int32_t j) { return A[packed_index(i, j)]; }

// One Cholesky step at pivot c: L_cc = sqrt(A_cc), column below divided by it, trailing block
// A_ij -= L_ic L_jc.
template <class Isa>
CLUSTFIT_LINALG_INLINE void choleskyStep(double* A, int32_t c, int32_t n) {
  // Needs a positive pivot, which both phases establish before calling. The column is scaled
  // before the trailing update, because the update multiplies entries of L.
  const double lcc = std::sqrt(at(A, c, c));
  at(A, c, c) = lcc;
  for (int32_t i = c + 1; i < n; ++i) {
    at(A, i, c) /= lcc;
  }
  for (int32_t i = c + 1; i < n; ++i) {
    double* row = A + packed_index(i, 0);
    const double lic = row[c];
    for (int32_t j = c + 1; j <= i; ++j) {
      row[j] -= lic * at(A, j, c);
    }
  }
}

// -w[j] is the lower Gerschgorin bound of row j within the trailing block: diagonal 1 with
// off-diagonals 2 and -3 gives w = 4. The smallest w therefore marks the most dominant row.
void gerschgorin(const double* A, int32_t from, int32_t n, double* w) {
  for (int32_t j = from; j < n; ++j) {
    double sum = 0.0;
    for (int32_t i = from; i < n; ++i) {
      if (i != j) {
        sum += std::fabs(A[packed_index(i, j)]);
      }
    }
    w[j] = sum - A[packed_index(j, j)];
  }
}

// Matrix, perm and w must move together, or later pivots would refer to the wrong rows. E needs no
// swap, since its entries are written after the position is settled.
void interchange(double* A, int32_t* perm, double* w, int32_t c, int32_t j, int32_t n) {
  if (j == c) {
    return;
  }
  packed_swap(A, c, j, n);
  std::swap(perm[c], perm[j]);
  std::swap(w[c], w[j]);
}

// Phase one from c = 0; returns the position where it stopped (n when it finished).
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t
firstPhase(double* A, int32_t* perm, double* w, int32_t n, double delta) {
  for (int32_t c = 0; c < n; ++c) {
    int32_t best = c;
    for (int32_t j = c + 1; j < n; ++j) {
      if (at(A, j, j) > at(A, best, best)) {
        best = j;
      }
    }
    interchange(A, perm, w, c, best, n);
    const double acc = at(A, c, c);
    // Also stops on NaN.
    if (!(acc > 0.0)) {
      return c;
    }
    // Looks ahead before changing any value. On return the trailing block is still unfactored, so
    // phase two can start from it. For the matrix 4 2 / 2 1 the next diagonal would be 1 - 4 / 4 =
    // 0, below delta, so it stops at 0.
    for (int32_t j = c + 1; j < n; ++j) {
      const double ajc = at(A, j, c);
      if (!(at(A, j, j) - ajc * ajc / acc >= delta)) {
        return c;
      }
    }
    choleskyStep<Isa>(A, c, n);
  }
  return n;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE double factorImpl(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* w) {
  for (int32_t i = 0; i < n; ++i) {
    perm[i] = i;
    w[i] = 0.0;
    if (E != nullptr) {
      E[i] = 0.0;
    }
  }
  if (tau2 <= 0.0) {
    tau2 = kModifiedCholeskyTau;
  }
  if (n <= 0) {
    return 0.0;
  }
  double gamma = 0.0;
  bool startFirst = true;
  for (int32_t i = 0; i < n; ++i) {
    const double aii = at(A, i, i);
    gamma = std::max(gamma, std::fabs(aii));
    // One negative diagonal entry is enough to skip phase one.
    startFirst = startFirst && aii >= 0.0;
  }
  // The floor keeps delta positive even when the whole diagonal is 0.
  const double delta = std::max((tau1 <= 0.0 ? kModifiedCholeskyTau : tau1) * gamma, kTiny);
  // A zero diagonal does not prove a zero matrix, so the off-diagonal entries are checked too.
  if (gamma <= kTiny) {
    bool allTiny = true;
    for (int64_t i = 0; i < packed_size(n); ++i) {
      allTiny = allTiny && std::fabs(A[i]) <= kTiny;
    }
    if (allTiny) {
      // The zero matrix becomes small*I; its factor is sqrt(small)*I.
      for (int32_t i = 0; i < n; ++i) {
        double* row = A + packed_index(i, 0);
        for (int32_t j = 0; j < i; ++j) {
          row[j] = 0.0;
        }
        row[i] = std::sqrt(kSmall);
        if (E != nullptr) {
          E[i] = kTiny;
        }
      }
      return kTiny;
    }
  }
  if (n == 1) {
    const double a = A[0];
    // Lifts a nonpositive entry to a small positive one: a = -2 gets p = 2 + 2 tau2 and becomes 2
    // tau2, while a positive entry needs nothing as long as tau2 <= 1. A zero has no scale of its
    // own and becomes tau2.
    const double p = a != 0.0 ? std::max(0.0, tau2 * std::fabs(a) - a) : tau2;
    A[0] = std::sqrt(a + p);
    if (E != nullptr) {
      E[0] = p;
    }
    return p;
  }
  int32_t c = startFirst ? firstPhase<Isa>(A, perm, w, n, delta) : 0;
  if (c == n) {
    return 0.0;
  }
  // Computed in full once; the loop below just updates w, which saves a scan of the trailing block
  // at each step.
  gerschgorin(A, c, n, w);
  double running = 0.0;
  // Leaves the last two rows to the eigenvalue shift.
  for (; c <= n - 3; ++c) {
    int32_t best = c;
    for (int32_t j = c + 1; j < n; ++j) {
      if (w[j] < w[best]) {
        best = j;
      }
    }
    interchange(A, perm, w, c, best, n);
    double s = 0.0;
    for (int32_t i = c + 1; i < n; ++i) {
      s += std::fabs(at(A, i, c));
    }
    double& acc = at(A, c, c);
    // Raises the pivot to at least its column sum and delta, and never by less than the step
    // before. With acc = 1 and s = 3 running becomes 2; a next pivot 5 with s = 1 still gets 2
    // added.
    running = std::max(running, std::max(0.0, std::max(s, delta) - acc));
    acc += running;
    if (E != nullptr) {
      E[c] = running;
    }
    if (acc != s) {
      // Elimination changes row i's off-diagonal sum and diagonal so that w[i] + |A_ic| (s / acc -
      // 1) bounds the new value from above. The column must be read before choleskyStep scales it.
      // With acc == s the change is 0.
      const double factor = s / acc - 1.0;
      for (int32_t i = c + 1; i < n; ++i) {
        w[i] += std::fabs(at(A, i, c)) * factor;
      }
    }
    choleskyStep<Isa>(A, c, n);
  }
  // Reached when phase one stopped at the last position, so a single entry remains.
  if (c == n - 1) {
    double& a = at(A, c, c);
    const double d = std::max({0.0, tau2 * gamma - a, running});
    a += d;
    if (E != nullptr) {
      E[c] = d;
    }
    a = std::sqrt(a);
    return d;
  }
  double& a = at(A, n - 2, n - 2);
  double& b = at(A, n - 1, n - 2);
  double& e = at(A, n - 1, n - 1);
  // lo and hi are the eigenvalues of the last 2 by 2 block; for 4 2 / 2 1 root is 5, lo 0 and hi
  // 5.
  const double root = std::sqrt((a - e) * (a - e) + 4.0 * b * b);
  const double lo = 0.5 * ((a + e) - root);
  const double hi = 0.5 * ((a + e) + root);
  // The shift keeps the smaller eigenvalue at least tau2 times the larger. In that example d = 5
  // tau2 / (1 - tau2), so (lo + d) / (hi + d) is tau2.
  const double d = std::max({0.0, tau2 * std::max(gamma, (hi - lo) / (1.0 - tau2)) - lo, running});
  if (d > 0.0) {
    a += d;
    e += d;
    if (E != nullptr) {
      E[n - 2] = d;
      E[n - 1] = d;
    }
  }
  a = std::sqrt(a);
  b = a > kTiny ? b / a : 0.0;
  // b already holds the scaled entry of L here, so this is the last Cholesky step.
  e = std::sqrt(e - b * b);
  return std::max(running, d);
}

// Forward substitution for Lx = Pb. B keeps a right-hand side in each column with row stride ldb,
// while X stores each solution contiguously, ldx apart. A non-null diag replaces the diagonal of
// L.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t lowerSolveImpl(int32_t n,
                                              int32_t nrhs,
                                              int32_t ldb,
                                              int32_t ldx,
                                              const int32_t* perm,
                                              const double* L,
                                              const double* B,
                                              double* X,
                                              const double* diag) {
  if (nrhs <= 0) {
    return 0;
  }
  int32_t zeros = 0;
  for (int32_t c = 0; c < nrhs; ++c) {
    double* x = X + static_cast<int64_t>(c) * ldx;
    for (int32_t i = 0; i < n; ++i) {
      const double* row = L + packed_index(i, 0);
      // x[0..i) is already solved. With perm = 2 0 1 the first equation takes row 2 of B.
      const double s = B[static_cast<int64_t>(perm[i]) * ldb + c] - isaDot<Isa>(row, 1, x, 1, i);
      const double r = diag != nullptr ? diag[i] : row[i];
      if (r != 0.0) {
        x[i] = s / r;
      } else {
        // A zero divisor sets the component to 0 and lets the solve go on.
        x[i] = 0.0;
        ++zeros;
      }
    }
  }
  // The divisors are the same for each right-hand side, so the quotient is exactly the number of
  // zero divisors.
  return zeros / nrhs;
}

}  // namespace

double mchol_factor_baseline(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work) {
  return factorImpl<BaselineIsa>(n, perm, tau1, tau2, A, E, work);
}

CLUSTFIT_TARGET_AVX double mchol_factor_avx(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work) {
  return factorImpl<AvxIsa>(n, perm, tau1, tau2, A, E, work);
}

// work holds n doubles for the Gerschgorin quantities and E may be null. A tau of 0 or less
// selects the default. The result is the last and largest shift, 0 if A was left as it was.
double mchol_factor(
    int32_t n, int32_t* perm, double tau1, double tau2, double* A, double* E, double* work) {
  return avxAvailable() ? mchol_factor_avx(n, perm, tau1, tau2, A, E, work)
                        : mchol_factor_baseline(n, perm, tau1, tau2, A, E, work);
}

int32_t tri_solve_lower_packed_baseline(int32_t n,
                                        int32_t nrhs,
                                        int32_t ldb,
                                        int32_t ldx,
                                        const int32_t* perm,
                                        const double* L,
                                        const double* B,
                                        double* X,
                                        const double* diag) {
  return lowerSolveImpl<BaselineIsa>(n, nrhs, ldb, ldx, perm, L, B, X, diag);
}

CLUSTFIT_TARGET_AVX int32_t tri_solve_lower_packed_avx(int32_t n,
                                                       int32_t nrhs,
                                                       int32_t ldb,
                                                       int32_t ldx,
                                                       const int32_t* perm,
                                                       const double* L,
                                                       const double* B,
                                                       double* X,
                                                       const double* diag) {
  return lowerSolveImpl<AvxIsa>(n, nrhs, ldb, ldx, perm, L, B, X, diag);
}

int32_t tri_solve_lower_packed(int32_t n,
                               int32_t nrhs,
                               int32_t ldb,
                               int32_t ldx,
                               const int32_t* perm,
                               const double* L,
                               const double* B,
                               double* X,
                               const double* diag) {
  return avxAvailable() ? tri_solve_lower_packed_avx(n, nrhs, ldb, ldx, perm, L, B, X, diag)
                        : tri_solve_lower_packed_baseline(n, nrhs, ldb, ldx, perm, L, B, X, diag);
}

}  // namespace clustfit::linalg
