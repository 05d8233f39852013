// Eigenvalue stages of sym_eigen: Householder tridiagonalization (TRED3), implicit QL with
// descending insertion (IMTQLV, with guarded rotations and a stagnation test), and bisection
// with Sturm counts (TRIDIB) as the fallback. Handbook for Automatic Computation, vol. II.
#include <algorithm>
#include <cmath>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/sym_eigen_internal.h"
#include "engine/linalg/vector_kernels.h"

namespace clustfit::linalg {
namespace {

// This is 2^-53, half the spacing of doubles just above 1. kSmall and kSqrtRoundoff below are the
// square roots of kTiny and of this value.
constexpr double kUnitRoundoff = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSmall = 1.491668147e-154;
constexpr double kSqrtRoundoff = 1.053671212772351e-8;
// Limit on sweeps for a single eigenvalue; the count restarts at each position l.
constexpr int32_t kMaxQlSweeps = 50;

// Reduces rows from last to first. While row i is handled, d[0..i-1] holds its Householder vector
// and e[0..i-1] is scratch; both get their final values as i comes down. The vector stays in row i
// of A.
template <class Isa>
CLUSTFIT_LINALG_INLINE void reduceImpl(int32_t n, double* A, double* d, double* e, double* e2) {
  for (int32_t i = n - 1; i >= 0; --i) {
    double* rowI = A + packed_index(i, 0);
    double scale = 0.0;
    double h = 0.0;
    for (int32_t k = 0; k < i; ++k) {
      d[k] = rowI[k];
      scale += std::fabs(d[k]);
    }
    // A negligible row needs no reflection. h stays 0, so the row's diagonal slot below also
    // becomes 0.
    if (i == 0 || scale <= kTiny) {
      e[i] = 0.0;
      e2[i] = 0.0;
    } else {
      // Scaling by the sum of magnitudes keeps the squares in range. For the row (3, 4), scale is
      // 7, h is 25/49, e[i] becomes -5 and e2[i] 25.
      for (int32_t k = 0; k < i; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      // Must be taken before h is reduced below: here h is the squared length of the scaled row,
      // afterwards half the squared length of the Householder vector.
      e2[i] = scale * scale * h;
      const double f = d[i - 1];
      // g takes the sign opposite to f, so f - g adds magnitudes and loses no digits to
      // cancellation.
      const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[i - 1] = f - g;
      rowI[i - 1] = scale * d[i - 1];
      if (i > 1) {
        for (int32_t j = 0; j < i; ++j) {
          // Forms the product of the leading block with the vector, divided by h. Subtracting hh
          // times the vector afterwards lets the two-sided reflection be applied as one symmetric
          // rank-two update.
          e[j] = isaPackedRowDot<Isa>(A, j, i, d, 1) / h;
        }
        double fsum = 0.0;
        for (int32_t j = 0; j < i; ++j) {
          fsum += e[j] * d[j];
        }
        const double hh = fsum / (h + h);
        for (int32_t j = 0; j < i; ++j) {
          e[j] -= hh * d[j];
        }
        // Updates the stored triangle alone. The loop covers rows 0..i-1, which the following
        // steps then reduce.
        for (int32_t j = 0; j < i; ++j) {
          double* rowJ = A + packed_index(j, 0);
          vec_axpy_inplace(rowJ, e, j + 1, -d[j]);
          vec_axpy_inplace(rowJ, d, j + 1, -e[j]);
        }
      }
    }
    // The diagonal has received the updates of all later rows by now. It must be saved before its
    // slot is reused for the length of the vector.
    d[i] = rowI[i];
    rowI[i] = scale * std::sqrt(h);
  }
}

// Inserts p into the descending w[0..l] (equal values keep the earlier one first).
void insertDescending(double* w, int32_t* tags, int32_t l, double p, int32_t tag) {
  int32_t i = l;
  while (i > 0 && w[i - 1] < p) {
    w[i] = w[i - 1];
    tags[i] = tags[i - 1];
    --i;
  }
  w[i] = p;
  tags[i] = tag;
}

// One implicit QL sweep on w[l..m], r1[l..m]; gives the final p.
double qlSweep(double* w, double* r1, int32_t l, int32_t m) {
  double g = (w[l + 1] - w[l]) / (2.0 * r1[l]);
  // For |g| above 1 the root is rewritten so that g is not squared, which could overflow.
  double r =
      std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 + 1.0 / (g * g)) : std::sqrt(1.0 + g * g);
  // Adds r with the sign of g, so the denominator has magnitude at least 1. g then starts as w[m]
  // minus the shift.
  g = w[m] - w[l] + r1[l] / (g >= 0.0 ? g + r : g - r);
  double s = 1.0;
  double c = 1.0;
  double p = 0.0;
  for (int32_t i = m - 1; i >= l; --i) {
    const double f = s * r1[i];
    const double b = c * r1[i];
    // Divides the smaller of f and g by the larger, so the ratio is at most 1 in magnitude. If the
    // larger is itself negligible the ratio is set to 0, which avoids 0/0 and still gives a valid
    // rotation.
    if (std::fabs(f) >= std::fabs(g)) {
      c = std::fabs(f) <= kTiny ? 0.0 : g / f;
      r = std::sqrt(c * c + 1.0);
      r1[i + 1] = f * r;
      s = 1.0 / r;
      c = c * s;
    } else {
      s = std::fabs(g) <= kTiny ? 0.0 : f / g;
      r = std::sqrt(s * s + 1.0);
      r1[i + 1] = g * r;
      c = 1.0 / r;
      s = s * c;
    }
    g = w[i + 1] - p;
    r = (w[i] - g) * s + 2.0 * c * b;
    p = s * r;
    w[i + 1] = g + p;
    g = c * r - b;
  }
  w[l] -= p;
  r1[l] = g;
  r1[m] = 0.0;
  return p;
}

// Number of eigenvalues of block p..q below x, counted from p (Sturm sequence).
int32_t sturmCount(
    const double* d, const double* e, const double* e2, int32_t p, int32_t q, double x) {
  // Counting starts at p, so the result is a global index: eigenvalues p..s-1 of the block lie
  // below x. e2[p] must be 0, as nothing couples the block to the row before it.
  int32_t s = p;
  double u = 1.0;
  for (int32_t i = p; i <= q; ++i) {
    double v;
    if (u != 0.0) {
      v = e2[i] / u;
    } else {
      // A zero u is replaced in effect by |e[i]| times the roundoff, which keeps the recurrence
      // finite. For d = (0, 0), e = 1, x = 0.5, u runs -0.5, 1.5, so one eigenvalue lies below x.
      v = e2[i] == 0.0 ? 0.0 : std::fabs(e[i]) / kUnitRoundoff;
    }
    u = d[i] - x - v;
    if (u < 0.0) {
      ++s;
    }
  }
  return s;
}

// Merges the ascending block values rv5[m1..m2] into the ascending w[0..found-1].
int32_t mergeAscending(double* w,
                       int32_t* tags,
                       int32_t found,
                       const double* rv5,
                       int32_t m1,
                       int32_t m2,
                       int32_t tag) {
  // Merging {2, 5} into {1, 4}: 1 is passed, 4 moves up to make room for 2, 4 is passed, and 5 is
  // appended. On ties the value already present stays first.
  const int32_t total = found + m2 - m1 + 1;
  int32_t passed = 0;
  int32_t k = m1;
  for (int32_t l = 0; l < total; ++l) {
    if (passed < found) {
      if (k > m2) {
        break;
      }
      if (rv5[k] >= w[l]) {
        ++passed;
        continue;
      }
      // Moves up the old entries not yet passed. They start at l, because slots before it hold
      // final values.
      for (int32_t i = l + found - passed - 1; i >= l; --i) {
        w[i + 1] = w[i];
        tags[i + 1] = tags[i];
      }
    }
    w[l] = rv5[k];
    tags[l] = tag;
    ++k;
  }
  return total;
}

// Bisects the eigenvalues m1..m2 of block p..q inside [lb, ub] into rv5.
void bisectBlock(const double* d,
                 const double* e,
                 const double* e2,
                 int32_t p,
                 int32_t q,
                 int32_t m1,
                 int32_t m2,
                 double lb,
                 double ub,
                 double tolAbs,
                 double* rv4,
                 double* rv5) {
  // rv4[i] and rv5[i] are the best known lower and upper bounds of eigenvalue i. Counts made for
  // one eigenvalue tighten the bounds of others, which saves later bisection steps.
  for (int32_t i = m1; i <= m2; ++i) {
    rv5[i] = ub;
    rv4[i] = lb;
  }
  double x0 = ub;
  // Works from the largest down, so x0, the upper end left by the previous value, remains a valid
  // upper bound for the next.
  for (int32_t k = m2; k >= m1; --k) {
    double xu = lb;
    for (int32_t i = k; i >= m1; --i) {
      if (xu < rv4[i]) {
        xu = rv4[i];
        break;
      }
    }
    if (x0 > rv5[k]) {
      x0 = rv5[k];
    }
    double x1 = (xu + x0) * 0.5;
    while (!((x0 - xu) <= (std::fabs(xu) + std::fabs(x0)) * 2.220446049250314e-16 + tolAbs)) {
      const int32_t s = sturmCount(d, e, e2, p, q, x1);
      // s > k means eigenvalue k lies below x1, so x1 becomes the upper end. Otherwise x1 is a
      // lower bound for eigenvalue s and an upper bound for s-1, and both are recorded for later
      // turns.
      if (s > k) {
        x0 = x1;
      } else {
        xu = x1;
        if (s > m1) {
          rv4[s] = x1;
          if (rv5[s - 1] > x1) {
            rv5[s - 1] = x1;
          }
        } else {
          rv4[m1] = x1;
        }
      }
      x1 = (xu + x0) * 0.5;
    }
    // An interval that still straddles zero yields exactly 0 instead of a midpoint of arbitrary
    // sign.
    rv5[k] = (xu < 0.0 && x0 > 0.0) ? 0.0 : x1;
  }
}

}  // namespace

double packed_row_dot(const double* A, int32_t k, int32_t n, const double* x) {
  return isaPackedRowDot<BaselineIsa>(A, k, n, x, 1);
}

void tridiag_reduce_baseline(int32_t n, double* A, double* d, double* e, double* e2) {
  reduceImpl<BaselineIsa>(n, A, d, e, e2);
}

CLUSTFIT_TARGET_AVX void tridiag_reduce_avx(
    int32_t n, double* A, double* d, double* e, double* e2) {
  reduceImpl<AvxIsa>(n, A, d, e, e2);
}

void tridiag_reduce(int32_t n, double* A, double* d, double* e, double* e2) {
  if (avxAvailable()) {
    tridiag_reduce_avx(n, A, d, e, e2);
  } else {
    tridiag_reduce_baseline(n, A, d, e, e2);
  }
}

// Returns 0, or -(l+1) when the eigenvalue at position l does not converge. d and e are left
// unchanged, but e2 gains zeros where the matrix splits. Needs n of at least 1.
int32_t tridiag_ql_values(
    int32_t n, const double* d, const double* e, double* e2, double* w, int32_t* tags, double* r1) {
  for (int32_t i = 0; i < n; ++i) {
    w[i] = d[i];
    if (i > 0) {
      // Shifted down by one so that r1[i] couples rows i and i+1.
      r1[i - 1] = e[i];
    }
  }
  e2[0] = 0.0;
  r1[n - 1] = 0.0;
  int32_t split = -1;
  int32_t tag = 0;
  for (int32_t l = 0; l < n; ++l) {
    int32_t sweeps = 0;
    for (;;) {
      int32_t m = l;
      bool zeroE2 = false;
      for (; m < n - 1; ++m) {
        // Finds the end of the unreduced block that starts at l: a coupling is dropped when it is
        // lost in the rounding of its neighbours or is tiny in absolute terms.
        if ((std::fabs(w[m]) + std::fabs(w[m + 1])) * kUnitRoundoff >= std::fabs(r1[m]) ||
            std::fabs(r1[m]) <= kSmall) {
          break;
        }
        if (e2[m + 1] == 0.0) {
          zeroE2 = true;
          break;
        }
      }
      // A block end beyond the last one recorded opens a new block with a new tag, and the zero
      // put in e2 marks the split.
      if (zeroE2 || m > split) {
        if (!zeroE2 && m < n - 1) {
          e2[m + 1] = 0.0;
        }
        split = m;
        ++tag;
      }
      if (m == l) {
        insertDescending(w, tags, l, w[l], tag);
        e2[0] = 2.0;
        break;
      }
      if (sweeps == kMaxQlSweeps) {
        return -(l + 1);
      }
      ++sweeps;
      const double before = r1[l];
      const double p = qlSweep(w, r1, l, m);
      // A sweep that moved neither w[l] nor its coupling would gain nothing by repetition. The
      // value is accepted if the coupling is negligible; otherwise failure is reported without
      // using up the remaining sweeps.
      if (std::fabs(p) <= kTiny && std::fabs(r1[l] - before) <= kTiny) {
        const bool negligible =
            std::fabs(r1[l]) <= kSmall || (std::fabs(w[l]) <= kUnitRoundoff &&
                                           std::fabs(r1[l]) <= kSqrtRoundoff * std::fabs(w[l]));
        if (!negligible) {
          return -(l + 1);
        }
        insertDescending(w, tags, l, w[l], tag);
        e2[0] = 2.0;
        break;
      }
    }
  }
  return 0;
}

// Finds the count largest eigenvalues in descending order and returns how many were stored. It
// returns 0 when the wanted ones cannot be separated from the rest. Needs n of at least 1.
int32_t tridiag_bisect_values(int32_t n,
                              const double* d,
                              const double* e,
                              double* e2,
                              int32_t count,
                              double eps1,
                              double* w,
                              int32_t* tags,
                              double* rv4,
                              double* rv5) {
  // The Sturm counts read e2[0] as the coupling before the first row, so it must be 0 until the
  // last of them is done. The value 2 is stored at the end.
  e2[0] = 0.0;
  for (int32_t i = 1; i < n; ++i) {
    if ((std::fabs(d[i - 1]) + std::fabs(d[i])) * kUnitRoundoff >= std::fabs(e[i])) {
      e2[i] = 0.0;
    }
  }
  double xu = d[0];
  double x0 = d[0];
  double u = 0.0;
  // Gerschgorin bounds: each diagonal entry plus or minus its neighbouring couplings, with x1
  // holding the one on the left. The result is then widened for rounding.
  for (int32_t i = 0; i < n; ++i) {
    const double x1 = u;
    u = i != n - 1 ? std::fabs(e[i + 1]) : 0.0;
    xu = std::min(d[i] - (x1 + u), xu);
    x0 = std::max(d[i] + (x1 + u), x0);
  }
  double x1 = std::max(std::fabs(xu), std::fabs(x0)) * kUnitRoundoff * n;
  xu -= x1;
  x0 += x1;
  double t1 = xu;
  const double t2 = x0;
  const int32_t below = n - count;
  if (below > 0) {
    // Narrow [t1, t2] until exactly `below` eigenvalues lie under t1.
    for (;;) {
      const double previous = x1;
      x1 = xu + (x0 - xu) * 0.5;
      // The midpoint no longer moves, so eigenvalues on both sides of the cut agree to working
      // precision and no t1 can separate them.
      if (x1 == previous) {
        return 0;
      }
      const int32_t s = sturmCount(d, e, e2, 0, n - 1, x1);
      if (s < below) {
        xu = x1;
      } else if (s > below) {
        x0 = x1;
      } else {
        t1 = x1;
        break;
      }
    }
  }
  int32_t found = 0;
  int32_t tag = 0;
  int32_t q = -1;
  while (q < n - 1 && found < count) {
    ++tag;
    const int32_t p = q + 1;
    xu = d[p];
    x0 = d[p];
    u = 0.0;
    // Extends the block until a zero in e2 ends it and gathers its own Gerschgorin bounds on the
    // way. q ends at the block's last row, where the outer loop resumes.
    for (q = p;; ++q) {
      const double before = u;
      u = 0.0;
      double v = 0.0;
      if (q != n - 1) {
        u = std::fabs(e[q + 1]);
        v = e2[q + 1];
      }
      xu = std::min(d[q] - (before + u), xu);
      x0 = std::max(d[q] + (before + u), x0);
      if (v == 0.0) {
        break;
      }
    }
    double widen = std::max(std::fabs(xu), std::fabs(x0)) * kUnitRoundoff;
    // A nonpositive eps1 selects a tolerance from the block's own magnitude, taken before widen is
    // scaled by the block length.
    const double tolAbs = eps1 > 0.0 ? eps1 : widen;
    int32_t m1;
    int32_t m2;
    // A block of one row is its own eigenvalue and needs no bisection, just the range test.
    if (p == q) {
      if (t1 > d[p] || d[p] >= t2) {
        continue;
      }
      m1 = p;
      m2 = p;
      rv5[p] = d[p];
    } else {
      widen *= (q - p + 1);
      const double lb = std::max(t1, xu - widen);
      const double ub = std::min(t2, x0 + widen);
      // Counts turn the bounds into global indices. For p = 4, q = 7 with one value below lb and
      // all four below ub, m1 is 5 and m2 is 7.
      m1 = sturmCount(d, e, e2, p, q, lb);
      m2 = sturmCount(d, e, e2, p, q, ub) - 1;
      if (m1 > m2) {
        continue;
      }
      bisectBlock(d, e, e2, p, q, m1, m2, lb, ub, tolAbs, rv4, rv5);
    }
    found = mergeAscending(w, tags, found, rv5, m1, m2, tag);
  }
  // The merge works in ascending order, so values and tags are reversed together to keep each tag
  // with its value.
  std::reverse(w, w + found);
  std::reverse(tags, tags + found);
  e2[0] = 2.0;
  return found;
}

}  // namespace clustfit::linalg
