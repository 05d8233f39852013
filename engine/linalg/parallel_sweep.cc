// Parallel sweep context. The calling thread forms the multipliers and the pivot vector and
// finishes row k itself; the O(n^2) row update then runs serially or as bands on the thread
// group, whose tasks only read the shared vectors and write disjoint rows, so no lock is taken.
#include "engine/linalg/parallel_sweep.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "engine/host/services.h"
#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/isa_internal.h"
#include "engine/linalg/packed.h"

namespace clustfit::linalg {
namespace {

// Inverts a packed symmetric matrix in place, one pivot at a time, and can undo a pivot by
// sweeping it again. Creation fixes the tolerances, the status bytes and the band layout, and
// starts a thread group only when there are bands. Each pivot then saves the old pivot row and
// column in shared vectors, rewrites them in the matrix, and subtracts a rank-one product from the
// remaining rows. The status bytes decide the signs, so they must stay in step with the matrix
// between calls. Destruction stops the group before any memory its tasks use is returned.
constexpr uint32_t kZeroFill = CLUSTFIT_POOL_ZERO_FILL;
constexpr int32_t kSerialBelowOrder = 200;

// A count below 1 still requests one element, so an order of 0 does not ask for an empty block. No
// constructor runs; cleanup after a partial build depends on the zeroed bytes reading as null
// pointers.
template <class T>
T* allocate(CfPool* pool, int64_t count) {
  const int64_t bytes = (count < 1 ? 1 : count) * static_cast<int64_t>(sizeof(T));
  return static_cast<T*>(host::allocateZeroed(pool, static_cast<uint64_t>(bytes)));
}

// Rows grow linearly in a packed triangle, so equal work puts boundaries near n*sqrt(i/b).
int32_t bandEnd(int32_t n, int32_t b, int32_t i) {
  // The last end is set directly, since truncating the rounded product could lose the final row.
  if (i == b - 1) {
    return n;
  }
  // For n = 1000 and b = 4, f is 500 and the ends are 500, 707, 866 and 1000: later bands have
  // fewer but longer rows.
  const double f = n * std::sqrt(1.0 / b);
  return static_cast<int32_t>(std::sqrt(i + 1.0) * f);
}

// A result of 0 means serial. An explicit count wins at any order, with negative values treated as
// 0, and a large matrix without a positive request also runs serially.
int32_t bandCountFor(const ParallelSweepParams& params) {
  if (params.explicitBands != 0) {
    return params.requestedBands > 0 ? params.requestedBands : 0;
  }
  const int32_t n = params.order;
  if (n < kSerialBelowOrder) {
    return 0;
  }
  if (n < 400) {
    return 2;
  }
  if (n < 1000) {
    return 4;
  }
  return params.requestedBands > 0 ? params.requestedBands : 0;
}

// Returns every block of a context that failed half-way (or is being destroyed) to the
// caller's pool; with an own pool the pool is released instead.
void freeBlocks(ParallelSweep* handle, ParallelSweepContext* ctx) {
  CfPool* pool = ctx->pool;
  // The handle and the context live in this pool too, so neither may be touched once it is
  // released.
  if (ctx->ownPool != 0) {
    host::releaseObject(pool);
    return;
  }
  auto give = [&](void* block) {
    if (block != nullptr) {
      host::freeBlock(pool, block);
    }
  };
  give(ctx->bands);
  give(ctx->multipliers);
  give(ctx->pivotTolerance);
  // Buffers supplied by the caller are not freed. If the build stopped before this field was set,
  // it is null and give skips it.
  if (ctx->status != ctx->callerStatus) {
    give(ctx->status);
  }
  if (ctx->matrix != ctx->callerMatrix) {
    give(ctx->matrix);
  }
  // The context goes after its buffers because the checks above still read its fields.
  give(ctx);
  give(handle);
}

// The group goes before the extension that created it. Clearing the pointers makes a repeated call
// do nothing.
void releaseGroup(ParallelSweepContext* ctx) {
  if (ctx->group != nullptr) {
    ctx->group->stop(ctx->group, 0, 0, 0);
    ctx->group->release(ctx->group);
    ctx->group = nullptr;
  }
  if (ctx->extension != nullptr) {
    ctx->extension->release(ctx->extension);
    ctx->extension = nullptr;
  }
}

// The context's buffers, bands and thread group; false on any failure (the caller cleans up).
bool buildContext(ParallelSweepContext* ctx) {
  const int32_t n = ctx->order;
  ctx->multipliers = allocate<double>(ctx->pool, 2 * static_cast<int64_t>(n));
  if (ctx->multipliers == nullptr) {
    return false;
  }
  // The pivot vector is the second half of the multiplier block and must not be freed separately.
  ctx->pivotVector = ctx->multipliers + n;
  ctx->status = ctx->callerStatus != nullptr ? ctx->callerStatus : allocate<char>(ctx->pool, n);
  if (ctx->status == nullptr) {
    return false;
  }
  // A status buffer from the caller is overwritten here, so earlier sweep states are not carried
  // over.
  std::memset(ctx->status, kNotSwept, static_cast<size_t>(n > 0 ? n : 0));
  ctx->matrix = ctx->callerMatrix;
  if (ctx->copyMatrix != 0) {
    ctx->matrix = allocate<double>(ctx->pool, packed_size(n));
    if (ctx->matrix == nullptr) {
      return false;
    }
    std::memcpy(
        ctx->matrix, ctx->callerMatrix, static_cast<size_t>(packed_size(n)) * sizeof(double));
  }
  ctx->pivotTolerance = allocate<double>(ctx->pool, n);
  if (ctx->pivotTolerance == nullptr) {
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    // Without scale values the diagonal is captured now, before a pivot changes it, so the
    // thresholds stay fixed for the life of the context.
    const double base = ctx->scale != nullptr ? ctx->scale[i] : ctx->matrix[packed_index(i, i)];
    ctx->pivotTolerance[i] = ctx->tolerance * base;
  }
  if (ctx->bandCount == 0) {
    return true;
  }
  const int32_t b = ctx->bandCount;
  ctx->bands = allocate<SweepBand>(ctx->pool, b);
  if (ctx->bands == nullptr) {
    return false;
  }
  int32_t first = 0;
  // Each band begins where the previous one ended, which keeps the rows disjoint. Many bands on a
  // small order leave some empty: n = 1 with b = 4 ends at 0, 0, 0 and 1.
  for (int32_t i = 0; i < b; ++i) {
    const int32_t end = bandEnd(n, b, i);
    ctx->bands[i] = SweepBand{first, end, n, 0, ctx->matrix, ctx->multipliers, ctx->pivotVector};
    first = end;
  }

  ctx->extension = host::loadThreadGroupExtension();
  if (ctx->extension == nullptr) {
    return false;
  }
  CfThreadGroupParams groupParams{};
  groupParams.threadCount = b;
  groupParams.maxThreadCount = b;
  groupParams.mode = 1;
  groupParams.routine = &sweep_band_update;
  groupParams.flags = host::kEngineThreadFlags;
  ctx->group = ctx->extension->createThreadGroup(ctx->extension, &groupParams);
  return ctx->group != nullptr;
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void updateRows(double* A,
                                       int32_t first,
                                       int32_t end,
                                       int32_t pivot,
                                       const double* multipliers,
                                       const double* pivotVector) {
  for (int32_t i = first; i < end; ++i) {
    const double m = multipliers[i];
    // NaN compares unequal to zero and is applied.
    if (i == pivot || m == 0.0) {
      continue;
    }
    double* row = A + packed_index(i, 0);
    for (int32_t j = 0; j <= i; ++j) {
      row[j] -= m * pivotVector[j];
    }
  }
}

template <class Isa>
CLUSTFIT_LINALG_INLINE void bandUpdateImpl(void* bandArgument) {
  const SweepBand* band = static_cast<const SweepBand*>(bandArgument);
  updateRows<Isa>(band->matrix,
                  band->firstRow,
                  band->endRow,
                  band->pivot,
                  band->multipliers,
                  band->pivotVector);
}

// Submits every band and blocks until the group posts the completion event.
int32_t runBands(ParallelSweepContext* ctx, int32_t k) {
  for (int32_t b = 0; b < ctx->bandCount; ++b) {
    // The pivot is stored before submission because the task may start at once.
    ctx->bands[b].pivot = k;
    const int32_t submitted = ctx->group->submit(ctx->group, &ctx->bands[b], 0, 0, 0);
    if (submitted != 0) {
      return submitted;
    }
  }
  CfEvent* done = host::createEvent();
  if (done == nullptr) {
    return 1;
  }
  if (ctx->group->notifyWhenDone(ctx->group, done) != 0) {
    host::releaseObject(done);
    return 1;
  }
  CfEvent* const events[1] = {done};
  if (host::waitForAll(1, events) != 0) {
    // The bands still write the matrix and the group will post this event: it must not be
    // released before then.
    int64_t value = 0;
    while (!host::pollEvent(done, &value)) {
      std::this_thread::yield();
    }
  }
  host::releaseObject(done);
  ctx->group->reset(ctx->group);
  return 0;
}

// Sweeping both pivots of [[4, 2], [2, 3]] shows the scheme. Pivot 0 leaves 0.25, 0.5 and 2 in
// packed order; pivot 1 then gives 0.375, -0.25 and 0.5, the packed inverse.
template <class Isa>
CLUSTFIT_LINALG_INLINE int32_t pivotImpl(ParallelSweep* sweep, int32_t k) {
  ParallelSweepContext* ctx = sweep->context;
  double* A = ctx->matrix;
  char* status = ctx->status;
  const int32_t n = ctx->order;
  double* rowK = A + packed_index(k, 0);
  const double d = rowK[k];
  const double tol = status[k] == kSwept ? 0.0 : ctx->pivotTolerance[k];
  // Zero and negative diagonals are rejected as well as small ones. The return value is the same
  // as for a completed sweep, so only the unchanged status byte tells the caller that the pivot
  // was skipped.
  if (!(d > std::fabs(tol)) && !std::isnan(d)) {
    return 0;
  }
  const double c = 1.0 / d;
  rowK[k] = c;
  // The state before the toggle is kept, because the signs below compare the other indices with
  // it.
  const bool f = status[k] == kSwept;
  status[k] = f ? kNotSwept : kSwept;
  double* mult = ctx->multipliers;
  double* pv = ctx->pivotVector;
  for (int32_t j = 0; j < k; ++j) {
    const bool agrees = (status[j] == kSwept) == f;
    // The old element must be saved before the row is overwritten two lines down. Left of the
    // pivot the sign goes into the multiplier.
    pv[j] = rowK[j];
    mult[j] = agrees ? c * rowK[j] : -c * rowK[j];
    rowK[j] = -c * rowK[j];
  }
  // A zero here keeps column k, finished in the loop below, unchanged when finite multipliers are
  // applied to later rows.
  pv[k] = 0.0;
  mult[k] = 0.0;
  for (int32_t i = k + 1; i < n; ++i) {
    const bool agrees = (status[i] == kSwept) == f;
    double& aik = A[packed_index(i, k)];
    // Below the pivot the sign goes into the pivot vector instead, and the multiplier equals the
    // new stored element.
    pv[i] = agrees ? aik : -aik;
    aik = c * aik;
    mult[i] = aik;
  }
  if (ctx->bandCount == 0) {
    updateRows<Isa>(A, 0, n, k, mult, pv);
    return 0;
  }
  return runBands(ctx, k);
}

}  // namespace

void sweep_band_ends(int32_t n, int32_t b, int32_t* endRows) {
  for (int32_t i = 0; i < b; ++i) {
    endRows[i] = bandEnd(n, b, i);
  }
}

ParallelSweep* parallel_sweep_create(const ParallelSweepParams* params, CfJournal* journal) {
  if (!host::hostPresent() || params == nullptr) {
    return nullptr;
  }
  CfPool* pool = params->pool;
  if (pool == nullptr) {
    pool = host::createPool(host::PoolKind::kDefault, journal, nullptr);
    if (pool == nullptr) {
      return nullptr;
    }
  }
  const bool ownPool = params->pool == nullptr;
  auto* handle = allocate<ParallelSweep>(pool, 1);
  auto* ctx = handle != nullptr ? allocate<ParallelSweepContext>(pool, 1) : nullptr;
  // This covers a failure of either allocation; the handle needs returning only when the pool is
  // the caller's.
  if (ctx == nullptr) {
    if (journal != nullptr) {
      host::reportToJournal(journal, CLUSTFIT_SEVERITY_ERROR, CLUSTFIT_HOST_NO_MEMORY, nullptr, 0);
    }
    if (ownPool) {
      host::releaseObject(pool);
    } else if (handle != nullptr) {
      host::freeBlock(pool, handle);
    }
    return nullptr;
  }
  handle->pool = pool;
  handle->context = ctx;
  ctx->ownPool = ownPool ? 1 : 0;
  ctx->pool = pool;
  ctx->order = params->order;
  ctx->bandOrder = params->order;
  ctx->requestedBands = params->requestedBands;
  ctx->callerMatrix = params->matrix;
  // A NaN tolerance passes this test and is kept; unswept pivots are then rejected unless their
  // diagonal is NaN.
  ctx->tolerance = params->tolerance <= 0.0 ? kDefaultSweepTolerance : params->tolerance;
  ctx->callerStatus = params->status;
  ctx->callerPool = params->pool;
  ctx->copyMatrix = params->copyMatrix;
  ctx->scale = params->scale;
  ctx->bandCount = bandCountFor(*params);
  if (!buildContext(ctx)) {
    // Stopping the group comes first, since its tasks work on the blocks freed next.
    releaseGroup(ctx);
    freeBlocks(handle, ctx);
    return nullptr;
  }
  return handle;
}

// This fixes the instruction set for the calling thread only. In banded mode the group still runs
// sweep_band_update, which makes its own choice.
int32_t parallel_sweep_pivot_baseline(ParallelSweep* sweep, int32_t k) {
  return pivotImpl<BaselineIsa>(sweep, k);
}

CLUSTFIT_TARGET_AVX int32_t parallel_sweep_pivot_avx(ParallelSweep* sweep, int32_t k) {
  return pivotImpl<AvxIsa>(sweep, k);
}

int32_t parallel_sweep_pivot(ParallelSweep* sweep, int32_t k) {
  return avxAvailable() ? parallel_sweep_pivot_avx(sweep, k)
                        : parallel_sweep_pivot_baseline(sweep, k);
}

void parallel_sweep_destroy(ParallelSweep* sweep) {
  if (sweep == nullptr) {
    return;
  }
  ParallelSweepContext* ctx = sweep->context;
  releaseGroup(ctx);
  freeBlocks(sweep, ctx);
}

void sweep_band_update_baseline(void* /*groupArgument*/, void* band) {
  bandUpdateImpl<BaselineIsa>(band);
}

CLUSTFIT_TARGET_AVX void sweep_band_update_avx(void* /*groupArgument*/, void* band) {
  bandUpdateImpl<AvxIsa>(band);
}

void sweep_band_update(void* groupArgument, void* band) {
  if (avxAvailable()) {
    sweep_band_update_avx(groupArgument, band);
  } else {
    sweep_band_update_baseline(groupArgument, band);
  }
}

}  // namespace clustfit::linalg
