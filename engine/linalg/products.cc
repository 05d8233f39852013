// Products over packed symmetric operands. A packed operand is never expanded: each full row
// is read from the packed row and then down the packed column (isaPackedRowDot).
#include "engine/linalg/products.h"

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/vector_kernels.h"
#include "include/clustfit/status.h"

namespace clustfit::linalg {
namespace {

// x'Ax in one pass over the packed rows: sum_i x_i (x_i A_ii + 2 t_i), t_i = sum_{k<i} A_ik x_k.
template <class Isa>
CLUSTFIT_LINALG_INLINE double quadFormImpl(const double* x,
                                           const double* A,
                                           int32_t n,
                                           int64_t incx) {
  // Each off-diagonal element is stored once but counts twice in x'Ax, hence the factor 2 on t.
  // For packed A = {2, 1, 3} and x = {1, 2}, row 0 adds 1 * (1 * 2) = 2 and row 1 adds 2 * (2 * 3
  // + 2 * 1) = 16, giving 18. An n of 0 returns 0.0.
  double total = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double* row = A + packed_index(i, 0);
    // The length i stops the dot just before the diagonal, which the next lines add once with its
    // own weight; for row 0 the dot is empty.
    const double t = isaDot<Isa>(row, 1, x, incx, i);
    const double xi = x[i * incx];
    total += xi * (xi * row[i] + 2.0 * t);
  }
  return total;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void xtaxImpl(const double* A,
                                     int32_t n,
                                     const double* X,
                                     int32_t m,
                                     double* out,
                                     double* work,
                                     int32_t accumulate) {
  if (m <= 0) {
    return;
  }
  // A single column needs no product vector, so work isn't touched here and may be null. The
  // result still honours accumulate.
  if (m == 1) {
    const double value = quadFormImpl<Isa>(X, A, n, 1);
    out[0] = accumulate != 0 ? out[0] + value : value;
    return;
  }
  // For each column x_j, work first receives the whole vector A x_j, then is dotted with columns 0
  // to j to fill packed row j. Forming A x_j once per column saves recomputing it for every pair.
  // Since work is overwritten on each pass, it must not overlap A, X or out.
  for (int32_t j = 0; j < m; ++j) {
    const double* xj = X + static_cast<int64_t>(j) * n;
    for (int32_t r = 0; r < n; ++r) {
      work[r] = isaPackedRowDot<Isa>(A, r, n, xj, 1);
    }
    for (int32_t k = 0; k <= j; ++k) {
      const double value = vec_dot(X + static_cast<int64_t>(k) * n, work, n);
      double& target = out[packed_index(j, k)];
      target = accumulate != 0 ? target + value : value;
    }
  }
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void rowQuadFormsImpl(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha) {
  // Each pair of rows sums x_i[c] times the dot of full row c of A with x_j. No buffer is
  // available to hold A x_j, so those dots are recomputed for every pair; zeros in x_i save a
  // whole dot each.
  for (int32_t i = 0; i < m; ++i) {
    const double* xi = X + static_cast<int64_t>(i) * n;
    for (int32_t j = 0; j <= i; ++j) {
      const double* xj = X + static_cast<int64_t>(j) * n;
      double value = 0.0;
      for (int32_t c = 0; c < n; ++c) {
        // Exact zeros are skipped; a NaN compares unequal and propagates.
        if (xi[c] != 0.0) {
          value += xi[c] * isaPackedRowDot<Isa>(A, c, n, xj, 1);
        }
      }
      double& target = out[packed_index(i, j)];
      // An alpha of 0 means overwrite, not add nothing. Any other value scales the new form and
      // adds it to what out already holds, so out must then be initialised by the caller.
      target = alpha != 0 ? target + alpha * value : value;
    }
  }
}

// Row a of full P times row i of full Q (both packed of order n).
double packedRowsDot(const double* P, int32_t a, const double* Q, int32_t i, int32_t n) {
  // Here k runs over the whole row, past the diagonal, so packed_index is called with the column
  // above the row as well. The sum relies on both argument orders reaching the same stored
  // element.
  double total = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    total += P[packed_index(a, k)] * Q[packed_index(i, k)];
  }
  return total;
}

// Clears a packed result for the routines that build it by repeated addition; without it, old
// contents of out would end up in the sum.
void zeroPacked(double* out, int32_t n) {
  const int64_t size = packed_size(n);
  for (int64_t i = 0; i < size; ++i) {
    out[i] = 0.0;
  }
}

}  // namespace

void packed_xtax_baseline(const double* A,
                          int32_t n,
                          const double* X,
                          int32_t m,
                          double* out,
                          double* work,
                          int32_t accumulate) {
  xtaxImpl<BaselineIsa>(A, n, X, m, out, work, accumulate);
}

// Same template as the baseline variant, built for AVX. It makes no check of its own, so call it
// directly only where the processor supports AVX; packed_xtax tests that first.
CLUSTFIT_TARGET_AVX void packed_xtax_avx(const double* A,
                                         int32_t n,
                                         const double* X,
                                         int32_t m,
                                         double* out,
                                         double* work,
                                         int32_t accumulate) {
  xtaxImpl<AvxIsa>(A, n, X, m, out, work, accumulate);
}

void packed_xtax(const double* A,
                 int32_t n,
                 const double* X,
                 int32_t m,
                 double* out,
                 double* work,
                 int32_t accumulate) {
  if (avxAvailable()) {
    packed_xtax_avx(A, n, X, m, out, work, accumulate);
  } else {
    packed_xtax_baseline(A, n, X, m, out, work, accumulate);
  }
}

void mat_mul(double* C,
             int32_t accumulate,
             const double* A,
             int32_t rowsA,
             int32_t colsA,
             int32_t transA,
             const double* B,
             int32_t rowsB,
             int32_t colsB,
             int32_t transB) {
  // op(A) is p x q and op(B) is r x s. With transA set, a stored 3 x 2 A counts as 2 x 3, so p = 2
  // and q = 3.
  const int32_t p = transA != 0 ? colsA : rowsA;
  const int32_t q = transA != 0 ? rowsA : colsA;
  const int32_t r = transB != 0 ? colsB : rowsB;
  const int32_t s = transB != 0 ? rowsB : colsB;
  // These element accessors serve only the two scalar branches; the ordinary product walks the
  // operands by pointer and stride instead.
  auto opA = [&](int32_t i, int32_t j) {
    return transA != 0 ? A[static_cast<int64_t>(j) * colsA + i]
                       : A[static_cast<int64_t>(i) * colsA + j];
  };
  auto opB = [&](int32_t i, int32_t j) {
    return transB != 0 ? B[static_cast<int64_t>(j) * colsB + i]
                       : B[static_cast<int64_t>(i) * colsB + j];
  };
  auto store = [&](double& target, double value) {
    target = accumulate != 0 ? target + value : value;
  };
  if (q == r) {
    // Row i of op(A) is either a contiguous row of A or, when transposed, column i of A, starting
    // at A + i with a step of colsA. For B the roles swap: a transposed column is a contiguous
    // row, an untransposed one steps by colsB.
    const int32_t rowStride = transA != 0 ? colsA : 1;
    const int32_t colStride = transB != 0 ? 1 : colsB;
    for (int32_t i = 0; i < p; ++i) {
      const double* rowA = transA != 0 ? A + i : A + static_cast<int64_t>(i) * colsA;
      for (int32_t j = 0; j < s; ++j) {
        const double* colB = transB != 0 ? B + static_cast<int64_t>(j) * colsB : B + j;
        store(C[static_cast<int64_t>(i) * s + j],
              vec_dot_strided(rowA, rowStride, colB, colStride, q));
      }
    }
  } else if (p == 1 && q == 1) {
    // This branch is reached only when the inner sizes differ, such as 1 x 1 times 3 x 2. A 1 x 1
    // operand whose inner size does match has already gone through the dot products. C takes the r
    // x s shape of op(B).
    const double a = A[0];
    for (int32_t i = 0; i < r; ++i) {
      for (int32_t j = 0; j < s; ++j) {
        store(C[static_cast<int64_t>(i) * s + j], a * opB(i, j));
      }
    }
  } else if (r == 1 && s == 1) {
    const double b = B[0];
    for (int32_t i = 0; i < p; ++i) {
      for (int32_t j = 0; j < q; ++j) {
        store(C[static_cast<int64_t>(i) * q + j], opA(i, j) * b);
      }
    }
  }
}

void packed_congruence(
    double* out, const double* Q, const double* R, const double* S, int32_t a, int32_t count) {
  // out is cleared before the operands are read and then summed into, so it must not share storage
  // with Q, R or S.
  zeroPacked(out, a);
  for (int32_t i = 0; i < a; ++i) {
    double* outRow = out + packed_index(i, 0);
    for (int32_t j = 0; j < count; ++j) {
      // t is element j of R times column i of Q, read at stride a. Adding t times row j of S
      // builds row i of Q'RS without a temporary matrix. The product need not be symmetric;
      // columns beyond i are just not computed.
      const double t = isaPackedRowDot<BaselineIsa>(R, j, count, Q + i, a);
      const double* sRow = S + static_cast<int64_t>(j) * a;
      for (int32_t k = 0; k <= i; ++k) {
        outRow[k] += t * sRow[k];
      }
    }
  }
}

// Every element is the dot of full row i of R with column b of Q. Columns of Q are read again for
// each i, so out can't be the same storage as Q.
void packed_times_dense(double* out, const double* R, const double* Q, int32_t count, int32_t a) {
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t b = 0; b < a; ++b) {
      out[static_cast<int64_t>(i) * a + b] = isaPackedRowDot<BaselineIsa>(R, i, count, Q + b, a);
    }
  }
}

int32_t dense_times_packed(
    double* out, const double* Q, const double* R, int32_t count, int32_t n) {
  for (int32_t i = 0; i < count; ++i) {
    const double* qRow = Q + static_cast<int64_t>(i) * n;
    for (int32_t j = 0; j < n; ++j) {
      // R is symmetric, so its row j can stand in for the column j that the product calls for.
      // qRow is read for every j while row i of out fills up, which rules out working in place.
      out[static_cast<int64_t>(i) * n + j] = isaPackedRowDot<BaselineIsa>(R, j, n, qRow, 1);
    }
  }
  return count;
}

void packed_triple_product(
    double* out, const double* P, const double* Q, const double* R, int32_t n) {
  zeroPacked(out, n);
  for (int32_t a = 0; a < n; ++a) {
    double* outRow = out + packed_index(a, 0);
    for (int32_t i = 0; i < n; ++i) {
      // t is element (a, i) of PQ, and adding t times row i of R builds row a of the result with
      // no storage for PQ. Column k may exceed i here, so this lookup too needs packed_index to
      // accept either order.
      const double t = packedRowsDot(P, a, Q, i, n);
      for (int32_t k = 0; k <= a; ++k) {
        outRow[k] += t * R[packed_index(i, k)];
      }
    }
  }
}

int32_t packed_rank1_update(const double* x, int32_t n, double alpha, double* A) {
  if (isMissing(alpha) || alpha == 0.0) {
    return 0;
  }
  // All of x is checked before A is first written, so a missing value anywhere refuses the whole
  // update instead of leaving some rows changed.
  for (int32_t i = 0; i < n; ++i) {
    if (isMissing(x[i])) {
      return 0;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] != 0.0) {
      double* row = A + packed_index(i, 0);
      // Updates row i in place, diagonal included: i + 1 values of x scaled by alpha * x_i. With
      // alpha = 1 and x = {0, 2}, row 0 is skipped and row 1 gains 2 * {0, 2}, so {2, 3} becomes
      // {2, 7}.
      vec_axpy(row, row, x, i + 1, alpha * x[i]);
    }
  }
  return 1;
}

double packed_quad_form_baseline(const double* x, const double* A, int32_t n, int32_t incx) {
  return quadFormImpl<BaselineIsa>(x, A, n, incx);
}

CLUSTFIT_TARGET_AVX double packed_quad_form_avx(const double* x,
                                                const double* A,
                                                int32_t n,
                                                int32_t incx) {
  return quadFormImpl<AvxIsa>(x, A, n, incx);
}

// Both variants take the stride as 32 bits, and the shared template widens it to 64 so that i *
// incx is computed in 64 bits.
double packed_quad_form(const double* x, const double* A, int32_t n, int32_t incx) {
  return avxAvailable() ? packed_quad_form_avx(x, A, n, incx)
                        : packed_quad_form_baseline(x, A, n, incx);
}

void packed_row_quad_forms_baseline(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha) {
  rowQuadFormsImpl<BaselineIsa>(X, A, out, m, n, alpha);
}

// The AVX build of the row forms, with the same condition as the other AVX variants: the processor
// must support it, which packed_row_quad_forms checks.
CLUSTFIT_TARGET_AVX void packed_row_quad_forms_avx(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha) {
  rowQuadFormsImpl<AvxIsa>(X, A, out, m, n, alpha);
}

void packed_row_quad_forms(
    const double* X, const double* A, double* out, int32_t m, int32_t n, int32_t alpha) {
  if (avxAvailable()) {
    packed_row_quad_forms_avx(X, A, out, m, n, alpha);
  } else {
    packed_row_quad_forms_baseline(X, A, out, m, n, alpha);
  }
}

void packed_col_quad_forms(const double* X,
                           const double* A,
                           double* out,
                           int32_t m,
                           int32_t n,
                           double* work,
                           int32_t alpha) {
  // The columns of X lie n apart, so column i is read from X + i at stride n. work holds A X_i,
  // computed once and then dotted with columns 0 to i. Unlike the row version, zeros in X aren't
  // skipped, and only the baseline kernels are used.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t c = 0; c < m; ++c) {
      work[c] = isaPackedRowDot<BaselineIsa>(A, c, m, X + i, n);
    }
    for (int32_t j = 0; j <= i; ++j) {
      const double t = isaDot<BaselineIsa>(X + j, n, work, 1, m);
      double& target = out[packed_index(i, j)];
      target = alpha != 0 ? target + alpha * t : t;
    }
  }
}

}  // namespace clustfit::linalg
