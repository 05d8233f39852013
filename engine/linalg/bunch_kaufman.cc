// Bunch-Kaufman factorization and solve (LINPACK DSPFA / DSPSL order of operations). "Column
// k" of the active block is packed row k: A_k0..A_k,k-1 with diagonal A_kk. The pivot choice
// is made before the zero test, so a 2 by 2 choice under a positive tolerance zeroes two
// columns at once.
#include "engine/linalg/bunch_kaufman.h"

#include <cmath>
#include <utility>

#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

// (1 + sqrt(17)) / 8: balances element growth of 1 by 1 and 2 by 2 pivots.
constexpr double kAlpha = 0.6403882032022076;
// Smallest positive normal double. Determinant factors and off-diagonal entries at or below it are
// taken as zero.
constexpr double kTiny = 2.225073858507202e-308;

CLUSTFIT_LINALG_INLINE double* rowOf(double* A, int32_t i) { return A + packed_index(i, 0); }

// row j (0..j) += m * src (0..j)
CLUSTFIT_LINALG_INLINE void addRow(double* row, const double* src, int32_t j, double m) {
  // Stops at j because packed row j ends at its own diagonal, so a call updates the stored
  // triangle and nothing beyond it.
  for (int32_t h = 0; h <= j; ++h) {
    row[h] += m * src[h];
  }
}

// Largest magnitude in row/column imax of the active block 0..k, diagonal excluded.
double rowMaxOf(const double* A, int32_t imax, int32_t k) {
  // Row imax stores columns 0..imax. The rest of that symmetric row lies in column imax of the
  // rows below it, so the second loop steps through those rows down to k.
  double rowmax = 0.0;
  const double* rowI = A + packed_index(imax, 0);
  for (int32_t j = 0; j < imax; ++j) {
    rowmax = std::fmax(rowmax, std::fabs(rowI[j]));
  }
  for (int32_t j = imax + 1; j <= k; ++j) {
    rowmax = std::fmax(rowmax, std::fabs(A[packed_index(j, imax)]));
  }
  return rowmax;
}

// Reads the pivot values back from the finished factors: the sign of ipiv tells whether a diagonal
// entry stands alone or starts a 2 by 2 block. Must run after the factorization is complete.
void fillInertia(int32_t n,
                 double tol,
                 int32_t count,
                 const double* A,
                 const int32_t* ipiv,
                 BkInertia* inertia) {
  double mantissa = 1.0;
  double exponent = 0.0;
  double positives = 0.0;
  double negatives = 0.0;
  double zeros = 0.0;
  auto take = [&](double h) {
    if (count == 0) {
      mantissa *= h;
      // Clamps an underflowing product to mantissa 0, exponent 1; later finite factors keep it at
      // 0. It also keeps the scaling loop below from running on a zero, which would not end.
      if (std::fabs(mantissa) <= kTiny) {
        mantissa = 0.0;
        exponent = 1.0;
      } else {
        // Rescales after each factor so long products stay in range. A product of 250 becomes 25
        // with exponent 1, then 2.5 with exponent 2.
        while (std::fabs(mantissa) < 1.0) {
          mantissa *= 10.0;
          exponent -= 1.0;
        }
        while (std::fabs(mantissa) >= 10.0) {
          mantissa /= 10.0;
          exponent += 1.0;
        }
      }
    }
    // The magnitude test comes before the sign tests, so a tiny negative value counts as a zero. A
    // NaN fails all three and is counted nowhere.
    if (std::fabs(h) <= tol) {
      zeros += 1.0;
    } else if (h > 0.0) {
      positives += 1.0;
    } else if (h < 0.0) {
      negatives += 1.0;
    }
  };
  for (int32_t l = 0; l < n; ++l) {
    if (ipiv[l] >= 0 || l + 1 >= n) {
      take(A[packed_index(l, l)]);
      continue;
    }
    // First row of a 2 by 2 block: h_l h_l+1 = det of the block, h_l+1 = |off-diagonal| > 0.
    const double t = std::fabs(A[packed_index(l + 1, l)]);
    // Dividing by t first avoids forming the two products of the determinant, which could leave
    // the double range. For the block (0, 1, 0), t is 1 and h is -1: one positive value, one
    // negative, determinant -1.
    const double h =
        t > kTiny ? (A[packed_index(l, l)] / t) * A[packed_index(l + 1, l + 1)] - t : 0.0;
    take(h);
    take(t);
    ++l;
  }
  if (count > 0) {
    mantissa = 0.0;
    exponent = 0.0;
  }
  *inertia = BkInertia{mantissa, exponent, positives, negatives, zeros};
}

// Isa is not used in the body. It gives each wrapper its own instantiation, so both run the same
// operations in the same order.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t
factorImpl(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv) {
  int32_t count = 0;
  int32_t k = n - 1;
  while (k >= 1) {
    double* rowK = rowOf(A, k);
    const double absakk = std::fabs(rowK[k]);
    int32_t imax = 0;
    double colmax = std::fabs(rowK[0]);
    for (int32_t j = 1; j < k; ++j) {
      if (std::fabs(rowK[j]) > colmax) {
        colmax = std::fabs(rowK[j]);
        imax = j;
      }
    }
    bool twoByTwo = false;
    bool swap = false;
    // A column with no off-diagonal part has colmax 0 and passes here, so the division by rowmax
    // below is not reached with zero: row imax contains the entry that set colmax.
    if (absakk >= kAlpha * colmax) {
      // 1 by 1, no interchange.
    } else {
      const double rowmax = rowMaxOf(A, imax, k);
      if (std::fabs(A[packed_index(imax, imax)]) >= kAlpha * rowmax) {
        swap = true;
      } else if (absakk >= kAlpha * colmax * (colmax / rowmax)) {
        // 1 by 1, no interchange.
      } else {
        // Both failed tests bound the product of the two candidate diagonals by kAlpha squared,
        // about 0.41, times colmax squared. With the off-diagonal as e, this keeps denom above
        // 0.58 in the update below.
        twoByTwo = true;
        swap = imax != k - 1;
      }
    }
    // Written as two comparisons so that a NaN column is never treated as zero.
    if (absakk <= tol && colmax <= tol) {
      // Nothing is eliminated or interchanged here, even if the search above chose a swap. The
      // nonnegative ipiv entries make the solve and the inertia read these rows as 1 by 1 pivots.
      ipiv[k] = k;
      count += 1;
      if (twoByTwo) {
        ipiv[k - 1] = k - 1;
        count += 1;
        k -= 2;
      } else {
        k -= 1;
      }
      continue;
    }
    if (!twoByTwo) {
      if (swap) {
        packed_swap(A, imax, k, k + 1);
      }
      const double akk = rowK[k];
      // Runs downward because the update of row j needs the unscaled rowK[0..j]. rowK[j] can be
      // replaced by its multiplier once row j is done; going upward would mix multipliers into
      // later updates.
      for (int32_t j = k - 1; j >= 0; --j) {
        const double m = -rowK[j] / akk;
        addRow(rowOf(A, j), rowK, j, m);
        rowK[j] = m;
      }
      ipiv[k] = swap ? imax : k;
      k -= 1;
      continue;
    }
    double* rowKm1 = rowOf(A, k - 1);
    if (swap) {
      packed_swap(A, imax, k - 1, k);
      // The swap above has order k and so leaves out row k. Its entries in columns k-1 and imax
      // are exchanged here, which brings the chosen pivot entry next to the diagonal.
      std::swap(rowK[k - 1], rowK[imax]);
    }
    if (k >= 2) {
      // Scaling the block by its off-diagonal e turns it into e * [[akm1, 1], [1, ak]], whose
      // inverse is explicit. mulk and mulkm1 are that inverse applied to column j, negated so that
      // the update and the solve can add.
      const double e = rowK[k - 1];
      const double ak = rowK[k] / e;
      const double akm1 = rowKm1[k - 1] / e;
      const double denom = 1.0 - ak * akm1;
      for (int32_t j = k - 2; j >= 0; --j) {
        const double bk = rowK[j] / e;
        const double bkm1 = rowKm1[j] / e;
        const double mulk = (akm1 * bk - bkm1) / denom;
        const double mulkm1 = (ak * bkm1 - bk) / denom;
        double* rowJ = rowOf(A, j);
        addRow(rowJ, rowK, j, mulk);
        addRow(rowJ, rowKm1, j, mulkm1);
        rowK[j] = mulk;
        rowKm1[j] = mulkm1;
      }
    }
    const int32_t r = swap ? imax : k - 1;
    // The added 1 keeps row 0 distinguishable from a 1 by 1 pivot. An interchange with row 0
    // stores -1, one with row 1 stores -2.
    ipiv[k] = -(r + 1);
    ipiv[k - 1] = -(r + 1);
    k -= 2;
  }
  // Row 0 is left over unless the last step consumed rows 1 and 0 together. For n = 0, k is -1 and
  // neither array is touched.
  if (k == 0) {
    ipiv[0] = 0;
    if (std::fabs(A[0]) <= tol) {
      count += 1;
    }
  }
  if (inertia != nullptr) {
    fillInertia(n, tol, count, A, ipiv, inertia);
  }
  return count;
}

}  // namespace

int32_t bk_factor_baseline(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv) {
  return factorImpl<BaselineIsa>(n, tol, inertia, A, ipiv);
}

CLUSTFIT_TARGET_AVX int32_t
bk_factor_avx(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv) {
  return factorImpl<AvxIsa>(n, tol, inertia, A, ipiv);
}

int32_t bk_factor(int32_t n, double tol, BkInertia* inertia, double* A, int32_t* ipiv) {
  return avxAvailable() ? bk_factor_avx(n, tol, inertia, A, ipiv)
                        : bk_factor_baseline(n, tol, inertia, A, ipiv);
}

// For each right-hand side, the first pass goes from the last row up, undoing U and dividing by D;
// the second goes down, undoing U'. Multipliers are stored negated, so both passes add.
void bk_solve(
    int32_t n, int32_t nrhs, int32_t ldb, const double* A, double* B, const int32_t* ipiv) {
  for (int32_t c = 0; c < nrhs; ++c) {
    auto b = [&](int32_t r) -> double& { return B[static_cast<int64_t>(r) * ldb + c]; };
    int32_t k = n - 1;
    while (k >= 0) {
      const double* rowK = A + packed_index(k, 0);
      if (ipiv[k] >= 0) {
        if (k > 0) {
          if (ipiv[k] != k) {
            std::swap(b(k), b(ipiv[k]));
          }
          const double bk = b(k);
          for (int32_t j = 0; j < k; ++j) {
            b(j) += bk * rowK[j];
          }
        }
        b(k) = b(k) / rowK[k];
        k -= 1;
        continue;
      }
      const double* rowKm1 = A + packed_index(k - 1, 0);
      // With k = 1 there are no rows above the block and its recorded row can only be 0, which is
      // k-1, so neither interchange nor elimination is needed.
      if (k > 1) {
        const int32_t r = -ipiv[k] - 1;
        if (r != k - 1) {
          std::swap(b(k - 1), b(r));
        }
        const double bk = b(k);
        const double bkm1 = b(k - 1);
        for (int32_t j = 0; j < k - 1; ++j) {
          b(j) += bk * rowK[j];
        }
        for (int32_t j = 0; j < k - 1; ++j) {
          b(j) += bkm1 * rowKm1[j];
        }
      }
      const double e = rowK[k - 1];
      const double ak = rowK[k] / e;
      const double akm1 = rowKm1[k - 1] / e;
      const double bk = b(k) / e;
      const double bkm1 = b(k - 1) / e;
      // Opposite sign to denom in the factorization: there the inverse was wanted negated, here it
      // is applied as it is.
      const double denom = ak * akm1 - 1.0;
      b(k) = (akm1 * bk - bkm1) / denom;
      b(k - 1) = (ak * bkm1 - bk) / denom;
      k -= 2;
    }
    k = 0;
    while (k < n) {
      const double* rowK = A + packed_index(k, 0);
      if (ipiv[k] >= 0) {
        if (k > 0) {
          double dot = 0.0;
          for (int32_t j = 0; j < k; ++j) {
            dot += rowK[j] * b(j);
          }
          b(k) += dot;
          // The interchange follows the dot product, the reverse of the first pass, because the
          // transposed factor undoes the steps in the opposite order.
          if (ipiv[k] != k) {
            std::swap(b(k), b(ipiv[k]));
          }
        }
        k += 1;
        continue;
      }
      // Going up, k is the first row of the block, the one that took part in the interchange. Both
      // dot products stop before column k, since rowK1[k] belongs to D and is not a multiplier.
      if (k > 0) {
        const double* rowK1 = A + packed_index(k + 1, 0);
        double dot = 0.0;
        double dot1 = 0.0;
        for (int32_t j = 0; j < k; ++j) {
          dot += rowK[j] * b(j);
        }
        for (int32_t j = 0; j < k; ++j) {
          dot1 += rowK1[j] * b(j);
        }
        b(k) += dot;
        b(k + 1) += dot1;
        const int32_t r = -ipiv[k] - 1;
        if (r != k) {
          std::swap(b(k), b(r));
        }
      }
      k += 2;
    }
  }
}

}  // namespace clustfit::linalg
