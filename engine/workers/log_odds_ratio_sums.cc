// The log odds ratio sums of a worker, made from the worker's own pool once for the largest
// dimension and parameter counts seen, so the passes allocate nothing per cluster.
#include <algorithm>

#include "engine/core/fit_state.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

// Grows the pair-sum buffers hanging off a worker's accumulators and reports whether they are
// ready. A call reuses the buffers when positions, parameters and ratios already cover the
// request; otherwise the twelve blocks are freed and allocated anew through one helper, so old
// contents are lost. The recorded capacities become nonzero only after the last allocation
// succeeds.
template <typename T>
bool remake(CfPool* pool, T*& block, int64_t count) {
  if (block != nullptr) host::freeBlock(pool, block);
  block = host::allocateArray<T>(pool, std::max<int64_t>(count, 1));
  return block != nullptr;
}

}  // namespace

bool ensureLogOddsRatioSums(core::WorkerSlot* slot, int32_t d, int32_t p, int32_t q) {
  CfPool* pool = slot->workPool;
  WorkerAccumulators* acc = slot->accumulators;
  if (pool == nullptr || acc == nullptr) return false;
  if (acc->logOddsRatio == nullptr) {
    acc->logOddsRatio = host::allocateArray<LogOddsRatioSums>(pool, 1);
    if (acc->logOddsRatio == nullptr) return false;
  }
  LogOddsRatioSums* sums = acc->logOddsRatio;
  if (sums->positions >= d && sums->parameters >= p && sums->ratios >= q) return true;
  // No capacity shrinks: with 4, 3, 2 recorded, a request for 6, 2, 2 rebuilds at 6, 3, 2.
  const int32_t dd = std::max(d, sums->positions);
  const int32_t pp = std::max(p, sums->parameters);
  const int32_t qq = std::max(q, sums->ratios);
  // Cleared first because && stops at the first failed allocation, leaving blocks of mixed sizes.
  // Zero capacities make a later nonzero request rebuild them instead of trusting the old counts.
  sums->positions = 0;
  sums->parameters = 0;
  sums->ratios = 0;
  const bool made = remake(pool, sums->alphaScore, qq) &&
                    remake(pool, sums->alphaInformation, linalg::packed_size(qq)) &&
                    remake(pool, sums->clusterAlphaScore, qq) &&
                    remake(pool, sums->alphaBetaCross, static_cast<int64_t>(qq) * pp) &&
                    remake(pool, sums->jointMeat, linalg::packed_size(pp + qq)) &&
                    remake(pool, sums->jointScore, pp + qq) && remake(pool, sums->pairDesign, qq) &&
                    remake(pool, sums->gradient, qq) && remake(pool, sums->clusterResponses, dd) &&
                    remake(pool, sums->clusterMeans, dd) && remake(pool, sums->clusterGroups, dd) &&
                    remake(pool, sums->clusterSlopes, static_cast<int64_t>(dd) * pp);
  if (!made) return false;
  sums->positions = dd;
  sums->parameters = pp;
  sums->ratios = qq;
  return true;
}

}  // namespace clustfit::workers
