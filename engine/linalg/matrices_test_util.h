// Test-only helpers of the linear-algebra tests: seeded random matrices, packed and dense
// conversions, naive dense products, and the LAPACK routines used as the oracle.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/linalg/packed.h"

extern "C" {
// Provides test matrices with known properties, conversions between dense and packed storage, and
// reference answers from LAPACK. Generators draw from a caller-owned random engine, so a fixed
// seed and a fixed order of calls give repeatable matrices. Dense data is row-major while LAPACK
// expects column-major; symmetric matrices pass unchanged, and right-hand sides are transposed on
// the way in and out. The LAPACK wrappers work on copies, because the routines overwrite their
// arguments.
void dsysv_(const char* uplo,
            const int32_t* n,
            const int32_t* nrhs,
            double* a,
            const int32_t* lda,
            int32_t* ipiv,
            double* b,
            const int32_t* ldb,
            double* work,
            const int32_t* lwork,
            int32_t* info,
            size_t uploLength);
// Fortran linkage: arguments go by pointer, and the lengths of the character arguments follow by
// value at the end.
void dsyev_(const char* jobz,
            const char* uplo,
            const int32_t* n,
            double* a,
            const int32_t* lda,
            double* w,
            double* work,
            const int32_t* lwork,
            int32_t* info,
            size_t jobzLength,
            size_t uploLength);
void dgels_(const char* trans,
            const int32_t* m,
            const int32_t* n,
            const int32_t* nrhs,
            double* a,
            const int32_t* lda,
            double* b,
            const int32_t* ldb,
            double* work,
            const int32_t* lwork,
            int32_t* info,
            size_t transLength);
}

namespace clustfit::linalg::testing {

using Dense = std::vector<double>;  // row-major n x n unless stated

// Distance from 1 to the next double, twice the unit roundoff.
inline double machineEpsilon() { return 2.220446049250313e-16; }

inline Dense randomDense(int32_t rows, int32_t cols, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // The cast comes before the product, so the size is computed in 64 bits.
  Dense a(static_cast<size_t>(rows) * cols);
  for (double& x : a) {
    x = uniform(rng);
  }
  return a;
}

// Symmetric with the given eigenvalues: Q diag(lambda) Q' for a random orthogonal Q
// (Gram-Schmidt of a random matrix).
inline Dense symmetricWithEigenvalues(const std::vector<double>& lambda, std::mt19937_64& rng) {
  const int32_t n = static_cast<int32_t>(lambda.size());
  Dense q = randomDense(n, n, rng);
  // Orthonormalizes the columns of q, so column k becomes the eigenvector for lambda[k].
  for (int32_t j = 0; j < n; ++j) {
    // The second pass removes the components along earlier columns that rounding left behind in
    // the first.
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t k = 0; k < j; ++k) {
        double dot = 0.0;
        for (int32_t i = 0; i < n; ++i) {
          dot += q[i * n + j] * q[i * n + k];
        }
        for (int32_t i = 0; i < n; ++i) {
          q[i * n + j] -= dot * q[i * n + k];
        }
      }
    }
    double norm = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      norm += q[i * n + j] * q[i * n + j];
    }
    norm = std::sqrt(norm);
    for (int32_t i = 0; i < n; ++i) {
      q[i * n + j] /= norm;
    }
  }
  Dense a(static_cast<size_t>(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    // Computes the lower triangle and mirrors it, so the result is exactly symmetric and not just
    // up to rounding.
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        s += q[i * n + k] * lambda[k] * q[j * n + k];
      }
      a[i * n + j] = s;
      a[j * n + i] = s;
    }
  }
  return a;
}

// Random symmetric positive definite matrix with eigenvalues in [1, cond].
inline Dense randomSpd(int32_t n, double cond, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> lambda(n);
  for (int32_t i = 0; i < n; ++i) {
    // cond is an upper limit: the extreme values are not forced, so the actual condition number is
    // usually smaller. For n = 1 the eigenvalue is 1.
    lambda[i] = n == 1 ? 1.0 : 1.0 + (cond - 1.0) * uniform(rng);
  }
  return symmetricWithEigenvalues(lambda, rng);
}

// Reads just the lower triangle, so an asymmetry in the upper part of a goes unseen.
inline std::vector<double> toPacked(const Dense& a, int32_t n) {
  std::vector<double> p(static_cast<size_t>(packed_size(n)));
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      p[packed_index(i, j)] = a[i * n + j];
    }
  }
  return p;
}

inline Dense fromPacked(const std::vector<double>& p, int32_t n) {
  Dense a(static_cast<size_t>(n) * n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      // Passes j > i as well, relying on packed_index to map both orders to the same element.
      a[i * n + j] = p[packed_index(i, j)];
    }
  }
  return a;
}

// C (r x c) = A (r x k) B (k x c), row-major.
inline Dense multiply(const Dense& a, const Dense& b, int32_t r, int32_t k, int32_t c) {
  Dense out(static_cast<size_t>(r) * c, 0.0);
  for (int32_t i = 0; i < r; ++i) {
    // Keeping j innermost walks both out and b along their rows.
    for (int32_t l = 0; l < k; ++l) {
      for (int32_t j = 0; j < c; ++j) {
        out[i * c + j] += a[i * k + l] * b[l * c + j];
      }
    }
  }
  return out;
}

// a is r x c and the result c x r. For r = 2 and c = 3, entry (0, 2) moves from index 2 to index
// 4.
inline Dense transpose(const Dense& a, int32_t r, int32_t c) {
  Dense out(static_cast<size_t>(r) * c);
  for (int32_t i = 0; i < r; ++i) {
    for (int32_t j = 0; j < c; ++j) {
      out[j * r + i] = a[i * c + j];
    }
  }
  return out;
}

// Returns 0 for an empty matrix. fmax picks the other operand when one is NaN, so NaN entries
// leave the result unchanged.
inline double maxAbs(const Dense& a) {
  double m = 0.0;
  for (double x : a) {
    m = std::fmax(m, std::fabs(x));
  }
  return m;
}

// The length comes from a, so b must have at least as many elements.
inline double maxAbsDiff(const Dense& a, const Dense& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    m = std::fmax(m, std::fabs(a[i] - b[i]));
  }
  return m;
}

// LAPACK dsyev eigenvalues, descending.
inline std::vector<double> lapackEigenvalues(const Dense& a, int32_t n) {
  Dense copy = a;
  std::vector<double> w(n);
  // Above the 3n - 1 doubles that dsyev requires, also for n = 1.
  const int32_t lwork = 3 * n + 64;
  std::vector<double> work(lwork);
  int32_t info = 0;
  dsyev_("N", "L", &n, copy.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  // dsyev returns ascending values; reading them backward gives the descending order.
  return std::vector<double>(w.rbegin(), w.rend());
}

// LAPACK dsysv solution of A X = B (B n x nrhs row-major); A symmetric so row-major = column-major.
inline Dense lapackSolve(const Dense& a, const Dense& b, int32_t n, int32_t nrhs) {
  Dense copy = a;
  // One right-hand side per contiguous run of n, which is why ldb is n in the call.
  Dense rhs = transpose(b, n, nrhs);  // column-major
  std::vector<int32_t> ipiv(n);
  const int32_t lwork = 64 * n + 64;
  std::vector<double> work(lwork);
  int32_t info = 0;
  dsysv_(
      "L", &n, &nrhs, copy.data(), &n, ipiv.data(), rhs.data(), &n, work.data(), &lwork, &info, 1);
  // rhs now holds the solution, read as nrhs x n row-major and turned back into n x nrhs.
  return transpose(rhs, nrhs, n);
}

}  // namespace clustfit::linalg::testing
