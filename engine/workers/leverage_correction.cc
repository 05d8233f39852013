// The leverage-corrected cluster scores of the small-sample sandwiches (Mancl and DeRouen 2001;
// Kauermann and Carroll 2001). R_i is factored by a pivoted Cholesky and F^-1 formed once per
// run of clusters at the same positions, as the Bunch-Kaufman factors of the pass are; a cluster
// then costs two small products (D C before whitening, where class columns still hold exact
// zeros, then F^-1 (D C)) and, for Mancl-DeRouen, one Cholesky solve with I - Q, or, for
// Kauermann-Carroll, a few products with Q (the binomial series of (I - Q)^-1/2) while the
// leverage is small, else the cyclic Jacobi eigen-decomposition of Q (for the few rows of a
// cluster cheaper than the Householder route, and as accurate).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host/services.h"
#include "engine/linalg/modified_cholesky.h"
#include "engine/linalg/packed.h"
#include "engine/workers/leverage_correction_internal.h"
#include "engine/workers/leverage_products_internal.h"
#include "engine/workers/packed_updates_internal.h"

namespace clustfit::workers {
namespace {

// Sweeps of the Jacobi method before a leverage counts as not decomposable; a symmetric matrix
// converges quadratically, in well under ten sweeps at the orders of clusters.
constexpr int32_t kMostJacobiSweeps = 50;
// The squared off-diagonal norm at which a leverage counts as diagonal, relative to the squared
// norm of the whole matrix (an off-diagonal norm of 1e-12 moves g(Q) r by about that much,
// relative, far below anything the standard errors show), and the size relative to its diagonal
// below which one element is dropped.
constexpr double kJacobiOffDiagonal = 1e-24;
constexpr double kJacobiNegligible = 1e-18;
// Up to this trace of Q (a bound on its largest eigenvalue) Kauermann-Carroll sums the binomial
// series of (I - Q)^-1/2 r, at most some sixty products with Q, instead of decomposing Q; the
// leverages of a fit with many clusters are tiny and need a handful of terms. The series stops
// once what its remaining terms could add is below kSeriesTail of |r|, beneath the rounding.
constexpr double kSeriesLargestTrace = 0.5;
constexpr double kSeriesTail = 1e-17;

template <typename T>
bool remake(CfPool* pool, T*& block, int64_t count) {
  if (block != nullptr) host::freeBlock(pool, block);
  block = host::allocateArray<T>(pool, std::max<int64_t>(count, 1));
  return block != nullptr;
}

bool makeLeverageWork(CfPool* pool, LeverageBuffers* lb, int32_t d, int32_t p) {
  const int64_t square = static_cast<int64_t>(d) * d;
  const bool made = remake(pool, lb->factor, linalg::packed_size(d)) &&
                    remake(pool, lb->permutation, d) && remake(pool, lb->factorPositions, d) &&
                    remake(pool, lb->factorWork, d) && remake(pool, lb->identity, square) &&
                    remake(pool, lb->whitening, square) &&
                    remake(pool, lb->whitened, static_cast<int64_t>(p + 1) * d) &&
                    remake(pool, lb->product, static_cast<int64_t>(d) * std::max(p, 2)) &&
                    remake(pool, lb->leverage, square) && remake(pool, lb->eigenvectors, square) &&
                    remake(pool, lb->rotated, d) && remake(pool, lb->score, p);
  lb->dimension = made ? d : 0;
  lb->parameters = made ? p : 0;
  lb->factorCount = -1;
  return made;
}

// F^-1 = L^-1 P of R_i at the cluster's positions, unless the last cluster had the same ones;
// false when R_i is not positive definite (the factorization had to perturb it, or met a NaN).
bool prepareWhitening(const LeverageInputs& in,
                      const WorkerAccumulators* acc,
                      LeverageBuffers* lb,
                      int32_t n) {
  const int32_t* pos = acc->clusterPositions;
  if (n == lb->factorCount &&
      std::memcmp(pos, lb->factorPositions, sizeof(int32_t) * static_cast<size_t>(n)) == 0) {
    return lb->factorUsable;
  }
  double* ri = lb->factor;
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b <= a; ++b) {
      ri[linalg::packed_index(a, b)] = in.correlation[linalg::packed_index(pos[a], pos[b])];
    }
  }
  const double added = linalg::mchol_factor(
      n, lb->permutation, /*tau1=*/0.0, /*tau2=*/0.0, ri, /*E=*/nullptr, lb->factorWork);
  lb->factorUsable = added == 0.0;
  if (lb->factorUsable) {
    double* identity = lb->identity;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t c = 0; c < n; ++c) identity[i * n + c] = i == c ? 1.0 : 0.0;
    }
    linalg::tri_solve_lower_packed(
        n, n, /*ldb=*/n, /*ldx=*/n, lb->permutation, ri, identity, lb->whitening, /*diag=*/nullptr);
  }
  std::memcpy(lb->factorPositions, pos, sizeof(int32_t) * static_cast<size_t>(n));
  lb->factorCount = n;
  return lb->factorUsable;
}

// T = D C (n x p into lb->product): the design rows before whitening keep the exact zeros of
// class columns, which the products skip.
void factorProducts(const LeverageInputs& in,
                    const WorkerAccumulators* acc,
                    LeverageBuffers* lb,
                    int32_t n) {
  const int32_t p = in.p;
  const double* design = acc->clusterDesign;
  double* t = lb->product;
  for (int32_t i = 0; i < n; ++i) {
    double* row = t + static_cast<int64_t>(i) * p;
    for (int32_t k = 0; k < p; ++k) row[k] = 0.0;
    const double* di = design + static_cast<int64_t>(i) * p;
    for (int32_t j = 0; j < p; ++j) {
      const double x = di[j];
      if (x == 0.0) continue;
      const double* c = in.factor + static_cast<int64_t>(j) * p;  // row j of C: k <= j
      for (int32_t k = 0; k <= j; ++k) row[k] += x * c[k];
    }
  }
}

// [S r] = F^-1 [T e] (n rows of p + 1 into lb->whitened), or [T e] itself under independence:
// S = X C for the whitened design rows X = F^-1 D.
bool whiten(const LeverageInputs& in,
            const WorkerAccumulators* acc,
            LeverageBuffers* lb,
            int32_t n) {
  const int32_t p = in.p;
  const int32_t width = p + 1;
  const double* t = lb->product;
  const double* e = acc->clusterResiduals;
  double* w = lb->whitened;
  if (in.correlation == nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      std::memcpy(w + i * width, t + static_cast<int64_t>(i) * p, sizeof(double) * p);
      w[i * width + p] = e[i];
    }
    return true;
  }
  if (!prepareWhitening(in, acc, lb, n)) return false;
  for (int32_t i = 0; i < n * width; ++i) w[i] = 0.0;
  for (int32_t c = 0; c < n; ++c) {
    const double* column = lb->whitening + c * n;  // column c of F^-1
    const double* tc = t + static_cast<int64_t>(c) * p;
    for (int32_t i = 0; i < n; ++i) {
      const double f = column[i];
      if (f == 0.0) continue;
      double* wi = w + i * width;
      for (int32_t j = 0; j < p; ++j) wi[j] += f * tc[j];
      wi[p] += f * e[c];
    }
  }
  return true;
}

// Q = X H^-1 X' = S S' (dense n x n).
void formLeverage(const LeverageInputs& in, LeverageBuffers* lb, int32_t n) {
  const int32_t p = in.p;
  const int32_t width = p + 1;
  const double* w = lb->whitened;
  double* q = lb->leverage;
  for (int32_t a = 0; a < n; ++a) {
    const double* sa = w + a * width;
    for (int32_t b = 0; b <= a; ++b) {
      const double* sb = w + b * width;
      double sum = 0.0;
      for (int32_t k = 0; k < p; ++k) sum += sa[k] * sb[k];
      q[a * n + b] = sum;
      q[b * n + a] = sum;
    }
  }
}

// Whether the leverage's diagonal and the whitened residuals are finite: a value that is not
// anywhere in D, C, F^-1 or e reaches one of them.
bool finiteLeverage(const LeverageBuffers* lb, int32_t n, int32_t p) {
  double probe = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    probe += lb->leverage[i * n + i] * 0.0 + lb->whitened[i * (p + 1) + p] * 0.0;
  }
  return probe == 0.0;
}

// T, [S r] and Q of the cluster; false when F^-1 cannot be formed. The unrolled kernels give
// the plain loops' bits on finite data; otherwise the plain loops run again.
bool leverageProducts(const LeverageInputs& in,
                      const WorkerAccumulators* acc,
                      LeverageBuffers* lb,
                      int32_t n) {
  const int32_t p = in.p;
  const LeverageKernels* kernels = leverageKernels(p);
  if (kernels != nullptr) {
    kernels->products(acc->clusterDesign, in.factor, n, lb->product);
    if (in.correlation == nullptr) {
      if (!whiten(in, acc, lb, n)) return false;
    } else {
      if (!prepareWhitening(in, acc, lb, n)) return false;
      kernels->whiten(lb->whitening, lb->product, acc->clusterResiduals, n, lb->whitened);
    }
    kernels->leverage(lb->whitened, n, lb->leverage);
    if (finiteLeverage(lb, n, p)) return true;
  }
  factorProducts(in, acc, lb, n);
  if (!whiten(in, acc, lb, n)) return false;
  formLeverage(in, lb, n);
  return true;
}

// The cyclic Jacobi method (Golub and Van Loan, Matrix Computations, algorithm 8.5.3) on the
// dense symmetric A (n x n, row-major): A ends diagonal (the eigenvalues) and V's columns are the
// eigenvectors. False when the off-diagonal part has not vanished after kMostJacobiSweeps.
bool jacobiEigen(int32_t n, double* A, double* V) {
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) V[i * n + j] = i == j ? 1.0 : 0.0;
  }
  double total = 0.0;
  for (int32_t i = 0; i < n * n; ++i) total += A[i] * A[i];
  for (int32_t sweep = 0; sweep < kMostJacobiSweeps; ++sweep) {
    double off = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < i; ++j) off += A[i * n + j] * A[i * n + j];
    }
    // Off-diagonal mass at the rounding level of the whole matrix: diagonal to working accuracy.
    if (!(off > kJacobiOffDiagonal * total)) return std::isfinite(off);
    for (int32_t p = 0; p < n - 1; ++p) {
      for (int32_t q = p + 1; q < n; ++q) {
        const double apq = A[p * n + q];
        const double app = A[p * n + p];
        const double aqq = A[q * n + q];
        // An element below the rounding of its diagonal changes nothing a rotation could fix.
        if (std::fabs(apq) <= kJacobiNegligible * (std::fabs(app) + std::fabs(aqq))) {
          A[p * n + q] = 0.0;
          A[q * n + p] = 0.0;
          continue;
        }
        const double tau = (aqq - app) / (2.0 * apq);
        // tan of the rotation angle, the smaller root of t^2 + 2 tau t - 1 = 0 (tau^2 would
        // overflow, and trap, beyond 1e154).
        const double t = std::fabs(tau) > 1e150 ? 0.5 / tau
                                                : (tau >= 0.0 ? 1.0 : -1.0) /
                                                      (std::fabs(tau) + std::sqrt(1.0 + tau * tau));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = t * c;
        // A = J' A J and V = V J with J the rotation (c, s; -s, c) in the plane (p, q).
        for (int32_t k = 0; k < n; ++k) {
          const double akp = A[k * n + p];
          const double akq = A[k * n + q];
          A[k * n + p] = c * akp - s * akq;
          A[k * n + q] = s * akp + c * akq;
        }
        for (int32_t k = 0; k < n; ++k) {
          const double apk = A[p * n + k];
          const double aqk = A[q * n + k];
          A[p * n + k] = c * apk - s * aqk;
          A[q * n + k] = s * apk + c * aqk;
        }
        for (int32_t k = 0; k < n; ++k) {
          const double vkp = V[k * n + p];
          const double vkq = V[k * n + q];
          V[k * n + p] = c * vkp - s * vkq;
          V[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  return false;
}

// (I - Q)^-1 r into `out` by the Cholesky factors of I - Q (in place of Q's lower triangle).
// A pivot at or below the tolerance means a leverage eigenvalue within it of 1 (every pivot of a
// positive definite matrix is at least its smallest eigenvalue): false.
bool solveComplement(const LeverageInputs& in, LeverageBuffers* lb, int32_t n, double* out) {
  double* a = lb->leverage;
  for (int32_t j = 0; j < n; ++j) {
    double pivot = 1.0 - a[j * n + j];
    for (int32_t k = 0; k < j; ++k) pivot -= a[j * n + k] * a[j * n + k];
    if (!(pivot > in.tolerance)) return false;
    const double root = std::sqrt(pivot);
    a[j * n + j] = root;
    for (int32_t i = j + 1; i < n; ++i) {
      double sum = -a[i * n + j];
      for (int32_t k = 0; k < j; ++k) sum -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = sum / root;
    }
  }
  const double* w = lb->whitened;
  const int32_t width = in.p + 1;
  for (int32_t i = 0; i < n; ++i) {
    double sum = w[i * width + in.p];
    for (int32_t k = 0; k < i; ++k) sum -= a[i * n + k] * out[k];
    out[i] = sum / a[i * n + i];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    double sum = out[i];
    for (int32_t k = i + 1; k < n; ++k) sum -= a[k * n + i] * out[k];
    out[i] = sum / a[i * n + i];
  }
  return true;
}

// (I - Q)^-1/2 r (the principal root) into `out`, for the cluster's leverage and whitened
// residuals.
bool inverseRootComplement(const LeverageInputs& in, LeverageBuffers* lb, int32_t n, double* out) {
  const int32_t width = in.p + 1;
  return inverseRootComplementTimes(n,
                                    lb->leverage,
                                    lb->whitened + in.p,
                                    width,
                                    in.tolerance,
                                    lb->eigenvectors,
                                    lb->product,
                                    out);
}

}  // namespace

bool inverseRootComplementTimes(int32_t n,
                                double* q,
                                const double* r,
                                int64_t stride,
                                double tolerance,
                                double* eigenvectors,
                                double* scratch,
                                double* out) {
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += q[i * n + i];
  if (trace <= kSeriesLargestTrace) {
    // g(Q) r = sum_k c_k Q^k r with c_0 = 1, c_k = c_(k-1) (2k - 1) / (2k) <= 1. Q is positive
    // semidefinite, so |Q^k r| <= t^k |r| for its trace t, the terms after the k-th add at most
    // t^(k+1) / (1 - t) |r|, and |g(Q) r| >= |r|.
    double* term = scratch;
    double* next = scratch + n;
    for (int32_t i = 0; i < n; ++i) {
      term[i] = r[i * stride];
      out[i] = term[i];
    }
    double coefficient = 1.0;
    double power = trace;  // t^(k+1) for the k terms added
    for (int32_t k = 1; power > kSeriesTail * (1.0 - trace); ++k) {
      coefficient *= (2.0 * k - 1.0) / (2.0 * k);
      for (int32_t i = 0; i < n; ++i) {
        const double* qi = q + i * n;
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) sum += qi[j] * term[j];
        next[i] = sum;
      }
      for (int32_t i = 0; i < n; ++i) {
        term[i] = next[i];
        out[i] += coefficient * next[i];
      }
      power *= trace;
    }
    return true;
  }
  // Q = V diag(lambda) V'. False when the decomposition failed or an eigenvalue lies within the
  // tolerance of 1 (the eigenvalues lie in [0, 1/f]; one at 1 makes I - Q singular: the cluster
  // alone decides a direction of the estimates).
  const double* v = eigenvectors;
  if (!jacobiEigen(n, q, eigenvectors)) return false;
  double largest = q[0];
  for (int32_t k = 1; k < n; ++k) largest = std::max(largest, q[k * n + k]);
  if (!(1.0 - largest > tolerance)) return false;
  double* rotated = scratch;
  for (int32_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += v[i * n + k] * r[i * stride];
    rotated[k] = sum / std::sqrt(1.0 - q[k * n + k]);
  }
  for (int32_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) sum += v[i * n + k] * rotated[k];
    out[i] = sum;
  }
  return true;
}

bool ensureLeverageBuffers(core::WorkerSlot* slot, int32_t d, int32_t p) {
  WorkerAccumulators* acc = slot->accumulators;
  CfPool* pool = slot->workPool;
  if (acc == nullptr || pool == nullptr) return false;
  const int64_t packedP = linalg::packed_size(p);
  if (acc->correctedMeat == nullptr || acc->correctedMeatCapacity < packedP) {
    if (!remake(pool, acc->correctedMeat, packedP)) {
      acc->correctedMeatCapacity = 0;
      return false;
    }
    acc->correctedMeatCapacity = std::max<int64_t>(packedP, 1);
  }
  if (acc->leverage == nullptr) {
    acc->leverage = host::allocateArray<LeverageBuffers>(pool, 1);
    if (acc->leverage == nullptr) return false;
  }
  LeverageBuffers* lb = acc->leverage;
  if (lb->score != nullptr && lb->dimension >= d && lb->parameters >= p) {
    lb->factorCount = -1;  // R may have changed since the last pass
    return true;
  }
  return makeLeverageWork(pool, lb, std::max(d, lb->dimension), std::max(p, lb->parameters));
}

bool addCorrectedCluster(const LeverageInputs& in, WorkerAccumulators* acc, int32_t n, double f) {
  LeverageBuffers* lb = acc->leverage;
  const int32_t p = in.p;
  if (!leverageProducts(in, acc, lb, n)) return false;
  double* corrected = lb->rotated;
  const bool solved = in.sandwich == CLUSTFIT_SANDWICH_MANCL_DEROUEN
                          ? solveComplement(in, lb, n, corrected)
                          : inverseRootComplement(in, lb, n, corrected);
  if (!solved) return false;
  // l* = X' g(Q) r = D' F^-T g(Q) r, and M* += f l* l*'.
  const double* back = corrected;
  if (in.correlation != nullptr) {
    double* unwhitened = lb->product;  // free again: S holds what T gave
    for (int32_t c = 0; c < n; ++c) {
      const double* column = lb->whitening + c * n;  // column c of F^-1
      double sum = 0.0;
      for (int32_t i = 0; i < n; ++i) sum += column[i] * corrected[i];
      unwhitened[c] = sum;
    }
    back = unwhitened;
  }
  const double* design = acc->clusterDesign;
  double* score = lb->score;
  for (int32_t j = 0; j < p; ++j) score[j] = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double* di = design + static_cast<int64_t>(i) * p;
    const double c = back[i];
    for (int32_t j = 0; j < p; ++j) score[j] += di[j] * c;
  }
  packedOuterAll(acc->correctedMeat, score, score, p, f);
  return true;
}

}  // namespace clustfit::workers
