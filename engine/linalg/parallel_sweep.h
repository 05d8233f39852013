// The sweep context used for the generalized inverses of the scoring iteration and the
// initial fit. It keeps per-pivot tolerances and, for large matrices, spreads the row update
// of each pivot over bands of rows run on the host thread group "qvepdl". Banded results are
// identical to the serial ones: every row is updated by the same operations in either mode.
#pragma once

#include <stdint.h>

#include "include/clustfit/ext_threadgroup.h"
#include "include/clustfit/kernel.h"

namespace clustfit::linalg {

// Default relative pivot tolerance (used when the given one is 0 or less).
inline constexpr double kDefaultSweepTolerance = 1.110223024625157e-9;

// Filled by the caller after zero-initialization.
struct ParallelSweepParams {
  int32_t order = 0;              // n
  int32_t requestedBands = 0;     // threads wanted for large matrices
  double* matrix = nullptr;       // the caller's packed matrix of order n
  double tolerance = 0.0;         // relative pivot tolerance; <= 0 selects the default
  char* status = nullptr;         // caller's n status bytes, or none (the context owns one)
  CfPool* pool = nullptr;         // pool to allocate from, or none (the context makes its own)
  uint8_t copyMatrix = 0;         // sweep a private copy instead of the caller's matrix
  uint8_t explicitBands = 0;      // use requestedBands whatever the order
  const double* scale = nullptr;  // n scale values, or none (the diagonal at creation)
};

// One band of rows [firstRow, endRow), the task argument of the thread group.
struct SweepBand {
  int32_t firstRow;
  int32_t endRow;
  int32_t order;
  int32_t pivot;  // rewritten before each pivot
  double* matrix;
  const double* multipliers;
  const double* pivotVector;
};

struct ParallelSweepContext {
  CfThreadGroupExtension* extension;  // none in serial mode
  CfThreadGroup* group;               // none in serial mode
  uint8_t ownPool;
  CfPool* pool;
  // Copies of the parameters.
  int32_t order;
  int32_t requestedBands;
  double* callerMatrix;
  double tolerance;
  char* callerStatus;
  CfPool* callerPool;
  uint8_t copyMatrix;
  const double* scale;
  // Working state.
  double* matrix;          // the copy, or the caller's matrix
  double* pivotTolerance;  // n: tolerance * scale_i (or * A_ii at creation)
  double* multipliers;     // 2n block: n multipliers, then the n-double pivot vector
  double* pivotVector;
  char* status;       // the caller's buffer or n bytes allocated here
  int32_t bandCount;  // 0 = serial
  int32_t bandOrder;
  SweepBand* bands;
};

// What the caller holds: the pool and the context record.
struct ParallelSweep {
  CfPool* pool;
  ParallelSweepContext* context;
};

// Creates a context over params.matrix (all statuses set to '0'), from params.pool or a new
// pool whose parent is `journal`. Orders below 200 run serially unless explicitBands is set;
// 200..399 use 2 bands, 400..999 use 4, 1000 and more the requested count. Gives none on any
// allocation failure or when the thread group cannot be had; nothing then stays allocated.
// Allocation failures of the handle or the context record are reported to `journal` (when
// given) as host status 0x803FC002 at severity 4. Uses host::hostKernel().
ParallelSweep* parallel_sweep_create(const ParallelSweepParams* params, CfJournal* journal);

// Sweeps pivot k when its diagonal d satisfies d > |tol_k| (tol_k = 0 when un-sweeping; NaN
// d is swept); a failing pivot returns 0 unchanged. Gives 0, the nonzero status of a failed
// task submission, or 1 when the completion event cannot be created or attached; after a
// nonzero result the matrix is partly updated and must be discarded. One caller thread at a
// time. Dispatched: both variants give identical results.
int32_t parallel_sweep_pivot(ParallelSweep* sweep, int32_t k);
int32_t parallel_sweep_pivot_baseline(ParallelSweep* sweep, int32_t k);
int32_t parallel_sweep_pivot_avx(ParallelSweep* sweep, int32_t k);

// Stops and releases the thread group and the extension, then returns every block to the
// pool (or releases the context's own pool). Safe with none.
void parallel_sweep_destroy(ParallelSweep* sweep);

// The band task (a CfGroupRoutine): for rows i in the band, i != pivot, with a nonzero
// multiplier (NaN counts as nonzero): A_ij -= multipliers_i * pivotVector_j, j = 0..i.
// Dispatched; run concurrently on disjoint bands.
void sweep_band_update(void* groupArgument, void* band);
void sweep_band_update_baseline(void* groupArgument, void* band);
void sweep_band_update_avx(void* groupArgument, void* band);

// Band boundaries for b bands of an order-n matrix: with f = n*sqrt(1/b), band i ends at
// trunc(sqrt(i+1)*f) and the last at n. Writes b end rows.
void sweep_band_ends(int32_t n, int32_t b, int32_t* endRows);

}  // namespace clustfit::linalg
