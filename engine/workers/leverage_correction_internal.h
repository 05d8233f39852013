// The small-sample corrected sandwiches of the covariance pass. With the cluster's design rows
// D and residuals e standardized by sqrt(V) and its working correlation R_i = F F', the whitened
// X = F^-1 D and r = F^-1 e give the leverage Q = X H^-1 X' (symmetric, similar to the
// leverage D H^-1 D' V_i^-1 of the original scale, so it has the same eigenvalues and the same
// principal functions). The corrected score is l* = X' g(Q) r with g(Q) = (I - Q)^-1
// (Mancl-DeRouen, one Cholesky solve) or (I - Q)^-1/2 (Kauermann-Carroll: a short series in Q
// when its leverages are small, else one symmetric eigen-decomposition of Q).
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/workers/accumulators.h"

namespace clustfit::workers {

// The per-cluster work of one worker, for d positions and p parameters, from its workPool.
struct LeverageBuffers {
  int32_t dimension;
  int32_t parameters;
  // F^-1 = L^-1 P (dense n x n, row-major) for P R_i P' = L L', made for the positions below
  // (factorCount of them, -1 for none); factorUsable is false when R_i is not positive definite.
  double* factor;  // packed d: L
  int32_t* permutation;
  int32_t* factorPositions;
  int32_t factorCount;
  bool factorUsable;
  double* factorWork;    // d
  double* identity;      // d x d
  double* whitening;     // d x d: column c of F^-1 contiguous (the triangular solves' layout)
  double* whitened;      // d x (p + 1), row-major: S = X C = F^-1 D C, then r in the last column
  double* product;       // d x max(p, 2), row-major: D C, then scratch of g(Q) r and F^-T g(Q) r
  double* leverage;      // d x d, row-major: Q, diagonalized in place
  double* eigenvectors;  // d x d, row-major: column k the eigenvector of Q's k-th diagonal
  double* rotated;       // d: g(Q) r
  double* score;         // p: l*
};

// Makes the slot's corrected middle matrix (packed p) and leverage work for d positions and p
// parameters, unless large enough ones exist; false when memory is short. Worker thread, inside
// its own task.
bool ensureLeverageBuffers(core::WorkerSlot* slot, int32_t d, int32_t p);

// What one cluster's correction reads: the correction, C of H^-1 = C C' (lower triangular, dense
// p x p by rows), R (packed d, none
// under independence), the tolerance below which 1 - (largest leverage eigenvalue) counts as 0.
struct LeverageInputs {
  int32_t sandwich;
  int32_t p;
  const double* factor;
  const double* correlation;
  double tolerance;
};

// out = (I - Q)^-1/2 r, the principal root, for the dense symmetric positive semidefinite Q
// (n x n, row-major; destroyed when its trace exceeds one half) and r (element i at r[i * stride]).
// eigenvectors: n x n doubles, scratch: 2n. False, when the series does not apply, if Q's
// Jacobi decomposition fails or an eigenvalue lies within the tolerance of 1.
bool inverseRootComplementTimes(int32_t n,
                                double* q,
                                const double* r,
                                int64_t stride,
                                double tolerance,
                                double* eigenvectors,
                                double* scratch,
                                double* out);

// Adds f l* l*' to the slot's corrected middle matrix for the cluster of n rows whose positions,
// design rows (n x p, row-major) and residuals the accumulators hold; false, adding nothing, when
// the cluster cannot be corrected (a leverage eigenvalue within the tolerance of 1, which for
// Mancl-DeRouen shows as a Cholesky pivot of I - Q within it of 0; a working correlation that
// is not positive definite; or an eigen-decomposition that failed).
bool addCorrectedCluster(const LeverageInputs& in, WorkerAccumulators* acc, int32_t n, double f);

}  // namespace clustfit::workers
