// Eigenvector stages of sym_eigen: inverse iteration with grouping of close eigenvalues
// (TINVIT, with graded acceptance instead of a hard failure), back-transformation (TRBAK3),
// re-orthonormalization of clusters by pivoted Householder QR (LINPACK DQRDC norm downdating)
// and the sign convention.
#include <cmath>
#include <utility>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/sym_eigen.h"
#include "engine/linalg/sym_eigen_internal.h"
#include "engine/linalg/vector_kernels.h"

namespace clustfit::linalg {
namespace {

// Computes eigenvectors of a symmetric tridiagonal matrix for given eigenvalues and turns them
// into orthonormal, sign-fixed eigenvectors of the matrix it was reduced from. Vectors are
// contiguous rows of Z, n doubles each, and the stages update them in place. Inverse iteration
// fills Z block by block, back-transformation applies the reflectors kept in packed A, cluster QR
// replaces runs with close eigenvalues by an orthonormal basis, and the last stage picks signs.
// The QR can flip signs, so sign normalization has to follow it. Except for back-transformation, a
// stage is one template body behind a baseline and an AVX wrapper, chosen at run time.
constexpr double kUnitRoundoff = 1.110223024625157e-16;
constexpr double kSmall = 1.491668147e-154;
constexpr double kSqrtRoundoff = 1.053671212772351e-8;
constexpr double kLargeScale = 1.3407807929943e154;
constexpr double kClusterGap = 1.110223024625157e-13;
constexpr double kPivotFloor = 2.2250738585072018e-307;
// Nothing else bounds a vector whose norm stays exactly 0 after orthogonalization.
constexpr int32_t kMaxInverseIterations = 200;

// Acceptance of an inverse-iteration vector with 1-norm `norm` at iteration `its`:
// 1 when not accepted, else 0 or the quality code.
int32_t acceptance(double norm, int32_t its) {
  // The right-hand side is of size eps4, so a solution that has grown to 1-norm 1 has a residual
  // near order * roundoff * block norm.
  if (norm >= 1.0) {
    return 0;
  }
  // The bar drops as iterations pass: norm 0.05 is refused at iteration 2 but gives -10 at
  // iteration 3.
  if (its >= 3 && norm >= 0.01) {
    return -10;
  }
  if (its >= 10 && norm >= 1e-4) {
    return -20;
  }
  // From iteration 10 on a nonzero norm is enough, so just an exact zero or a NaN keeps the loop
  // going.
  if (its >= 10 && norm > 0.0) {
    return -30;
  }
  return 1;
}

struct BlockScales {
  double eps2;  // grouping criterion
  double eps3;  // replaces zero pivots, separates equal roots
  double eps4;  // restart size, small to avoid overflow
  double uk;    // starting element
};

// e[i] couples rows i - 1 and i, so the sum leaves out e[p], the link to the previous block. For
// norm 4 and four rows, eps2 is 4e-3, eps3 4.4e-16, eps4 1.8e-15 and uk 8.9e-16.
BlockScales blockScales(const double* d, const double* e, int32_t p, int32_t q) {
  double norm = std::fabs(d[p]);
  for (int32_t i = p + 1; i <= q; ++i) {
    norm += std::fabs(d[i]) + std::fabs(e[i]);
  }
  const double order = q - p + 1;
  BlockScales s;
  s.eps2 = 1.0e-3 * norm;
  s.eps3 = kUnitRoundoff * norm;
  s.eps4 = order * s.eps3;
  s.uk = s.eps4 / std::sqrt(order);
  return s;
}

// Inverse iteration for one eigenvalue x1 of block p..q into v (rv6); returns the quality.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t iterateVector(const double* d,
                                             const double* e,
                                             int32_t p,
                                             int32_t q,
                                             double x1,
                                             const BlockScales& sc,
                                             const double* Z,
                                             int32_t n,
                                             const int32_t* tags,
                                             int32_t r,
                                             int32_t tag,
                                             int32_t group,
                                             int32_t& cycle,
                                             double* rv1,
                                             double* rv2,
                                             double* rv3,
                                             double* rv4,
                                             double* v) {
  // Gaussian elimination of T - x1 I with row interchanges; the right-hand side is uk.
  double u = 0.0;
  // u and w hold the diagonal and superdiagonal of the row still to be eliminated; rv1, rv2 and
  // rv3 collect the finished rows of U, and rv4 the multipliers.
  double w = 0.0;
  double xu = 0.0;
  for (int32_t i = p; i <= q; ++i) {
    v[i] = sc.uk;
    if (i == p) {
      u = d[i] - x1;
    } else if (std::fabs(e[i]) >= std::fabs(u)) {
      // Row i has the larger leading entry and becomes pivot row i - 1, which keeps |xu| <= 1.
      // This relies on e[i] being nonzero inside a block, or u / e[i] could be 0 / 0.
      xu = u / e[i];
      rv4[i] = xu;
      rv1[i - 1] = e[i];
      rv2[i - 1] = d[i] - x1;
      // An interchange fills a second superdiagonal. Row q gets none, because e[q + 1] lies
      // outside the block.
      rv3[i - 1] = i != q ? e[i + 1] : 0.0;
      u = w - xu * rv2[i - 1];
      w = -xu * rv3[i - 1];
      // u and w already describe the remaining row, so the plain reload of w at the end of the
      // loop must not run.
      continue;
    } else {
      // Here |u| > |e[i]|, so the divisor is nonzero and the multiplier is below 1 in size.
      xu = e[i] / u;
      rv4[i] = xu;
      rv1[i - 1] = u;
      rv2[i - 1] = w;
      rv3[i - 1] = 0.0;
      u = d[i] - x1 - xu * w;
    }
    if (i != q) {
      w = e[i + 1];
    }
  }
  // Earlier pivots are a nonzero e[i] or a u larger than |e[i]|, so the last one alone can be 0.
  // eps3 keeps the division finite and still lets the vector grow strongly along the eigenvector.
  if (u == 0.0) {
    u = sc.eps3;
  }
  rv1[q] = u;
  rv2[q] = 0.0;
  rv3[q] = 0.0;
  const int32_t len = q - p + 1;
  for (int32_t its = 1;; ++its) {
    double a = 0.0;
    double b = 0.0;
    // Back-substitution, with a and b carrying v[i + 1] and v[i + 2]. The first pass treats uk as
    // an already eliminated right-hand side; later passes get theirs from the forward step at the
    // end of the loop.
    for (int32_t i = q; i >= p; --i) {
      v[i] = (v[i] - a * rv2[i] - b * rv3[i]) / rv1[i];
      b = a;
      a = v[i];
    }
    // Walks back over the last `group` vectors of this block, skipping rows of other blocks. With
    // r = 5, group = 2 and tags 1 2 1 2 2 1 it visits rows 2 and 0. The inner loop has no bound
    // check, so group must not exceed the number of earlier rows with this tag.
    int32_t j = r;
    for (int32_t g = 0; g < group; ++g) {
      do {
        --j;
      } while (tags[j] != tag);
      const double* zj = Z + static_cast<int64_t>(j) * n + p;
      // Row j has unit length and is zero outside p..q, so a dot product over the block is the
      // whole projection coefficient.
      const double proj = vec_dot(v + p, zj, len);
      vec_axpy(v + p, v + p, zj, len, -proj);
    }
    double norm = 0.0;
    for (int32_t i = p; i <= q; ++i) {
      norm += std::fabs(v[i]);
    }
    const int32_t quality = acceptance(norm, its);
    if (quality <= 0) {
      return quality;
    }
    // Gives up with a unit vector, so the caller still has something it can normalize.
    if (its >= kMaxInverseIterations) {
      for (int32_t i = p; i <= q; ++i) {
        v[i] = i == cycle ? 1.0 : 0.0;
      }
      return -30;
    }
    if (norm == 0.0) {
      // v is all zero here, so one element restarts it. cycle is the caller's variable: the next
      // restart, even for another eigenvalue of the block, begins at the next position and wraps
      // from q to p.
      v[cycle] = sc.eps4;
      cycle = cycle == q ? p : cycle + 1;
    } else {
      // Brings the 1-norm back to eps4, so that growth in the next solve is measured from the same
      // small start.
      const double factor = sc.eps4 / norm;
      for (int32_t i = p; i <= q; ++i) {
        v[i] *= factor;
      }
    }
    // Applies the stored multipliers and interchanges to the new right-hand side, in the order in
    // which the elimination made them.
    for (int32_t i = p + 1; i <= q; ++i) {
      double next = v[i];
      // rv1[i-1] == e[i] marks a row interchange made during the elimination.
      if (rv1[i - 1] == e[i]) {
        // The test cannot misfire: without an interchange rv1[i - 1] is a pivot strictly larger in
        // size than e[i].
        next = v[i - 1];
        v[i - 1] = v[i];
      }
      v[i] = next - rv4[i] * v[i - 1];
    }
  }
}

// Handles one unreduced block at a time. tags[r] is the 1-based number of the block that
// eigenvalue w[r] belongs to, and eigenvalues of one block must follow each other in sorted order,
// since grouping compares neighbours. Returns the most negative quality code, or 0 when all
// vectors were fully accepted.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t inverseIterationImpl(int32_t n,
                                                    const double* d,
                                                    const double* e,
                                                    const double* e2,
                                                    int32_t m,
                                                    const double* w,
                                                    const int32_t* tags,
                                                    double* Z,
                                                    double* rv1,
                                                    double* rv2,
                                                    double* rv3,
                                                    double* rv4,
                                                    double* rv6) {
  int32_t worst = 0;
  if (m <= 0) {
    return 0;
  }
  // e2[0] is no coupling but an order flag: 0 gives +1 for ascending eigenvalues, 2 gives -1 for
  // descending ones.
  const double order = 1.0 - e2[0];
  int32_t q = -1;
  int32_t tag = 0;
  while (q < n - 1) {
    const int32_t p = q + 1;
    // Extends q until the next coupling is 0. With n = 5 and just e2[3] == 0 the blocks are 0..2
    // and 3..4.
    for (q = p; q < n - 1 && e2[q + 1] != 0.0; ++q) {
    }
    ++tag;
    bool firstInBlock = true;
    BlockScales sc{};
    int32_t group = 0;
    int32_t cycle = p;
    double x0 = 0.0;
    for (int32_t r = 0; r < m; ++r) {
      if (tags[r] != tag) {
        continue;
      }
      double* z = Z + static_cast<int64_t>(r) * n;
      double x1 = w[r];
      for (int32_t i = 0; i < n; ++i) {
        z[i] = 0.0;
      }
      if (p == q) {
        // A 1 by 1 block has a unit vector as its exact eigenvector, so no iteration is needed.
        z[p] = 1.0;
        x0 = x1;
        continue;
      }
      if (firstInBlock) {
        // Computed at the first wanted eigenvalue, so blocks without one cost no scan of d and e.
        sc = blockScales(d, e, p, q);
        firstInBlock = false;
        group = 0;
      } else if (std::fabs(x1 - x0) >= sc.eps2) {
        group = 0;
      } else {
        ++group;
        // Equal shifts would repeat the same factorization, so x1 is moved past its predecessor by
        // eps3. For norm 1 and three roots at 0.5 the shifts are 0.5, 0.5 + 1.1e-16 and 0.5 +
        // 2.2e-16. w itself keeps the original values.
        if (order * (x1 - x0) <= 0.0) {
          x1 = x0 + order * sc.eps3;
        }
      }
      const int32_t quality = iterateVector<Isa>(
          d, e, p, q, x1, sc, Z, n, tags, r, tag, group, cycle, rv1, rv2, rv3, rv4, rv6);
      worst = quality < worst ? quality : worst;
      double vmax = 0.0;
      for (int32_t i = p; i <= q; ++i) {
        vmax = std::fmax(vmax, std::fabs(rv6[i]));
      }
      // Squaring entries this large could overflow the sum below. Dividing by vmax first makes the
      // largest entry 1 in size.
      if (vmax > kLargeScale / std::sqrt(static_cast<double>(q - p + 1))) {
        for (int32_t i = p; i <= q; ++i) {
          rv6[i] /= vmax;
        }
      }
      const double length = std::sqrt(isaDot<Isa>(rv6 + p, 1, rv6 + p, 1, q - p + 1));
      for (int32_t i = p; i <= q; ++i) {
        z[i] = rv6[i] / length;
      }
      // Keeps the shifted value, so a third equal root is moved past the second and not onto it.
      x0 = x1;
    }
  }
  return worst;
}

// Householder QR with column pivoting of the k vectors v_j = Z rows first..first+k-1 (each a
// column of length n), then the first k columns of Q written back over them.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t
orthonormalizeCluster(int32_t n, double* Z, int32_t first, int32_t k, double* work) {
  // work needs 3n doubles: current norms, reference norms and one reflector. k must not exceed n.
  double* remaining = work;
  double* initial = work + n;
  double* u = work + 2 * n;
  auto col = [&](int32_t j) { return Z + static_cast<int64_t>(first + j) * n; };
  // remaining is the norm of the part of a column not yet reduced, and initial its value when last
  // computed directly; their ratio shows how much cancellation the updates have gone through.
  for (int32_t j = 0; j < k; ++j) {
    remaining[j] = std::sqrt(isaDot<Isa>(col(j), 1, col(j), 1, n));
    initial[j] = remaining[j];
  }
  for (int32_t l = 0; l < k; ++l) {
    // Takes the column with the largest remaining norm, the first one on a tie. Swapping reorders
    // the rows of Z but not w, so afterwards the rows are a basis for the whole cluster and not
    // tied to single eigenvalues.
    int32_t best = l;
    for (int32_t j = l + 1; j < k; ++j) {
      if (remaining[j] > remaining[best]) {
        best = j;
      }
    }
    if (best != l) {
      for (int32_t i = 0; i < n; ++i) {
        std::swap(col(l)[i], col(best)[i]);
      }
      std::swap(remaining[l], remaining[best]);
      std::swap(initial[l], initial[best]);
    }
    double* x = col(l) + l;
    const int32_t len = n - l;
    double nrm = std::sqrt(isaDot<Isa>(x, 1, x, 1, len));
    // Written so that NaN fails too. By then the cluster's rows hold partial reflectors, so they
    // are no longer usable as vectors.
    if (!(nrm > kPivotFloor)) {
      return kEigenClusterFailed;
    }
    // Giving nrm the sign of x[0] makes x[0] / nrm nonnegative, so adding 1 cannot cancel. For x =
    // (3, 4), nrm is 5 and the reflector u = (1.6, 0.8); u'u = 3.2 = 2 u[0], hence H = I - uu' /
    // u[0].
    if (x[0] != 0.0) {
      nrm = std::copysign(nrm, x[0]);
    }
    for (int32_t i = 0; i < len; ++i) {
      x[i] /= nrm;
    }
    x[0] += 1.0;
    for (int32_t j = l + 1; j < k; ++j) {
      double* y = col(j) + l;
      const double t = -isaDot<Isa>(x, 1, y, 1, len) / x[0];
      for (int32_t i = 0; i < len; ++i) {
        y[i] += t * x[i];
      }
      // Nothing is left of this column, and the ratio below would divide by 0.
      if (remaining[j] == 0.0) {
        continue;
      }
      // Updates the norm without a new dot product: with remaining 1 and y[0] = 0.6, tt is 0.64
      // and the new norm 0.8. The clamp absorbs rounding that would make tt negative.
      const double ratio = std::fabs(y[0]) / remaining[j];
      const double tt = std::fmax(1.0 - ratio * ratio, 0.0);
      const double scaled = remaining[j] / initial[j];
      if (1.0 + 0.5 * tt * scaled * scaled != 1.0) {
        remaining[j] *= std::sqrt(tt);
      } else {
        // So much has cancelled that the updated value has lost its digits, so the norm is
        // computed afresh and becomes the new reference.
        remaining[j] = std::sqrt(isaDot<Isa>(y + 1, 1, y + 1, 1, len - 1));
        initial[j] = remaining[j];
      }
    }
  }
  // Q e_j for j < k by backward accumulation; R above the diagonals is not needed.
  for (int32_t j = 0; j < k; ++j) {
    // These slots hold entries of R; they must be 0 for the columns of Q to be built in place.
    for (int32_t i = 0; i < j; ++i) {
      col(j)[i] = 0.0;
    }
  }
  // Runs backward because reflector l leaves e_j with j < l unchanged. Columns before l can
  // therefore keep their own reflectors until their turn.
  for (int32_t l = k - 1; l >= 0; --l) {
    const int32_t len = n - l;
    double* x = col(l) + l;
    for (int32_t i = 0; i < len; ++i) {
      // Saves the reflector before its slot becomes e_l. In the (3, 4) case the result is (-0.6,
      // -0.8), the input direction with its sign flipped.
      u[i] = x[i];
      x[i] = i == 0 ? 1.0 : 0.0;
    }
    for (int32_t j = l; j < k; ++j) {
      double* y = col(j) + l;
      const double t = isaDot<Isa>(u, 1, y, 1, len) / u[0];
      for (int32_t i = 0; i < len; ++i) {
        y[i] -= t * u[i];
      }
    }
  }
  return 0;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t clusterImpl(int32_t n,
                                           const double* d,
                                           const double* e,
                                           int32_t m,
                                           const double* w,
                                           double* Z,
                                           double* work) {
  // Norm of the whole tridiagonal matrix, so the cluster test is relative to its scale and needs n
  // >= 1.
  double norm = std::fabs(d[0]);
  for (int32_t i = 1; i < n; ++i) {
    norm += std::fabs(d[i]) + std::fabs(e[i]);
  }
  int32_t start = 0;
  // Runs to m inclusive so that the last run is closed as well.
  for (int32_t i = 1; i <= m; ++i) {
    // Compares neighbours, so a chain of small gaps forms one cluster even when its ends lie
    // further apart, and blocks play no part. With norm 10 the limit is 1.1e-12, so 5, 5 + 1e-13,
    // 5 + 2e-13, 7 gives one cluster of three and a single vector.
    if (i < m && std::fabs(w[i] - w[i - 1]) < kClusterGap * norm) {
      continue;
    }
    if (i - start >= 2 && orthonormalizeCluster<Isa>(n, Z, start, i - start, work) != 0) {
      return kEigenClusterFailed;
    }
    start = i;
  }
  return 0;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void signImpl(int32_t n, int32_t m, double* Z) {
  // Entries at rounding level are cleared first so that they cannot sway the sign; for n = 100 the
  // limit is 1.1e-12.
  const double threshold = n * 1.110223024625157e-14;
  for (int32_t r = 0; r < m; ++r) {
    double* v = Z + static_cast<int64_t>(r) * n;
    for (int32_t i = 0; i < n; ++i) {
      if (std::fabs(v[i]) <= threshold) {
        v[i] = 0.0;
      }
    }
    const double s = vec_sum(v, n);
    bool negate = s < 0.0;
    // A sum this close to 0 has no reliable sign, so the largest entry decides: (-0.7071, 0.7071)
    // is negated and its opposite is kept.
    if (std::fabs(s) < kSqrtRoundoff) {
      int32_t at = 0;
      double best = std::fabs(v[0]);
      for (int32_t i = 1; i < n; ++i) {
        // The margin makes entries of practically equal size count as ties, won by the first, so
        // rounding does not change the choice.
        if (std::fabs(v[i]) - best > kSqrtRoundoff) {
          best = std::fabs(v[i]);
          at = i;
        }
      }
      negate = v[at] < 0.0;
    }
    if (negate) {
      for (int32_t i = 0; i < n; ++i) {
        v[i] = -v[i];
      }
    }
  }
}

}  // namespace

int32_t tridiag_inverse_iteration_baseline(int32_t n,
                                           const double* d,
                                           const double* e,
                                           const double* e2,
                                           int32_t m,
                                           const double* w,
                                           const int32_t* tags,
                                           double* Z,
                                           double* rv1,
                                           double* rv2,
                                           double* rv3,
                                           double* rv4,
                                           double* rv6) {
  return inverseIterationImpl<BaselineIsa>(n, d, e, e2, m, w, tags, Z, rv1, rv2, rv3, rv4, rv6);
}

// Must run just on a CPU with AVX, which the dispatcher below checks.
CLUSTFIT_TARGET_AVX int32_t tridiag_inverse_iteration_avx(int32_t n,
                                                          const double* d,
                                                          const double* e,
                                                          const double* e2,
                                                          int32_t m,
                                                          const double* w,
                                                          const int32_t* tags,
                                                          double* Z,
                                                          double* rv1,
                                                          double* rv2,
                                                          double* rv3,
                                                          double* rv4,
                                                          double* rv6) {
  return inverseIterationImpl<AvxIsa>(n, d, e, e2, m, w, tags, Z, rv1, rv2, rv3, rv4, rv6);
}

// Z takes m rows of n doubles, and the rv arrays are scratch of n doubles each. Codes -10, -20 and
// -30 still come with a filled Z.
int32_t tridiag_inverse_iteration(int32_t n,
                                  const double* d,
                                  const double* e,
                                  const double* e2,
                                  int32_t m,
                                  const double* w,
                                  const int32_t* tags,
                                  double* Z,
                                  double* rv1,
                                  double* rv2,
                                  double* rv3,
                                  double* rv4,
                                  double* rv6) {
  return avxAvailable()
             ? tridiag_inverse_iteration_avx(n, d, e, e2, m, w, tags, Z, rv1, rv2, rv3, rv4, rv6)
             : tridiag_inverse_iteration_baseline(
                   n, d, e, e2, m, w, tags, Z, rv1, rv2, rv3, rv4, rv6);
}

void tridiag_back_transform(int32_t n, const double* A, int32_t m, double* Z) {
  for (int32_t i = 1; i < n; ++i) {
    const double* rowI = A + static_cast<int64_t>(i) * (i + 1) / 2;
    const double h = rowI[i];
    // A negligible h marks a row without a reflector; the test also keeps the two divisions away
    // from 0.
    if (!(std::fabs(h) > kSmall)) {
      continue;
    }
    for (int32_t r = 0; r < m; ++r) {
      double* z = Z + static_cast<int64_t>(r) * n;
      double s = 0.0;
      for (int32_t k = 0; k < i; ++k) {
        s += rowI[k] * z[k];
      }
      // Dividing twice avoids underflow of h*h.
      const double factor = -(s / h) / h;
      for (int32_t k = 0; k < i; ++k) {
        z[k] += factor * rowI[k];
      }
    }
  }
}

int32_t eigvec_cluster_orthonormalize_baseline(int32_t n,
                                               const double* d,
                                               const double* e,
                                               int32_t m,
                                               const double* w,
                                               double* Z,
                                               double* work) {
  return clusterImpl<BaselineIsa>(n, d, e, m, w, Z, work);
}

CLUSTFIT_TARGET_AVX int32_t eigvec_cluster_orthonormalize_avx(int32_t n,
                                                              const double* d,
                                                              const double* e,
                                                              int32_t m,
                                                              const double* w,
                                                              double* Z,
                                                              double* work) {
  return clusterImpl<AvxIsa>(n, d, e, m, w, Z, work);
}

// work needs 3n doubles. On failure clusters before the failing one are already replaced and later
// ones untouched.
int32_t eigvec_cluster_orthonormalize(int32_t n,
                                      const double* d,
                                      const double* e,
                                      int32_t m,
                                      const double* w,
                                      double* Z,
                                      double* work) {
  return avxAvailable() ? eigvec_cluster_orthonormalize_avx(n, d, e, m, w, Z, work)
                        : eigvec_cluster_orthonormalize_baseline(n, d, e, m, w, Z, work);
}

void eigvec_sign_normalize_baseline(int32_t n, int32_t m, double* Z) {
  signImpl<BaselineIsa>(n, m, Z);
}

CLUSTFIT_TARGET_AVX void eigvec_sign_normalize_avx(int32_t n, int32_t m, double* Z) {
  signImpl<AvxIsa>(n, m, Z);
}

void eigvec_sign_normalize(int32_t n, int32_t m, double* Z) {
  if (avxAvailable()) {
    eigvec_sign_normalize_avx(n, m, Z);
  } else {
    eigvec_sign_normalize_baseline(n, m, Z);
  }
}

}  // namespace clustfit::linalg
