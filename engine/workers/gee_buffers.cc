// The GEE members of a worker's accumulators, made from the worker's own pool. They are made
// once for the largest dimension and parameter count seen and then reused by every pass, so a
// pass allocates nothing per cluster.
#include <algorithm>

#include "engine/core/fit_state.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "engine/workers/accumulators.h"
#include "engine/workers/task_table.h"

namespace clustfit::workers {
namespace {

// The old block is freed before the new one is requested, so its contents are lost. A count of 0
// still allocates one item, so a null block means only failure.
template <typename T>
bool remake(CfPool* pool, T*& block, int64_t count) {
  if (block != nullptr) host::freeBlock(pool, block);
  const int64_t items = count > 0 ? count : 1;
  block = static_cast<T*>(host::allocateZeroed(pool, static_cast<uint64_t>(items) * sizeof(T)));
  return block != nullptr;
}

}  // namespace

bool ensureGeeBuffers(core::WorkerSlot* slot, int32_t d, int32_t p) {
  CfPool* pool = slot->workPool;
  if (pool == nullptr) return false;
  // Zeroed memory gives null pointers and zero capacities, so the first call falls through to
  // every remake below.
  if (slot->accumulators == nullptr) {
    slot->accumulators = static_cast<workers::WorkerAccumulators*>(
        host::allocateZeroed(pool, sizeof(workers::WorkerAccumulators)));
    if (slot->accumulators == nullptr) return false;
  }
  workers::WorkerAccumulators* acc = slot->accumulators;
  const int64_t packedP = linalg::packed_size(p);
  // If a remake fails, the old capacity stands, but the null pointer forces another attempt on the
  // next call.
  if (acc->score == nullptr || acc->scoreCapacity < p) {
    if (!remake(pool, acc->score, p)) return false;
    acc->scoreCapacity = std::max(p, 1);
  }
  if (acc->information == nullptr || acc->informationCapacity < packedP) {
    if (!remake(pool, acc->information, packedP)) return false;
    acc->informationCapacity = std::max<int64_t>(packedP, 1);
  }
  if (acc->meat != nullptr && acc->geeDimension >= d && acc->geeParameters >= p) return true;

  // Neither dimension shrinks: holding 4 by 10 and asked for 6 by 3, the buffers become 6 by 10.
  const int32_t dd = std::max(d, acc->geeDimension);
  const int32_t pp = std::max(p, acc->geeParameters);
  const int64_t packedD = linalg::packed_size(dd);
  const int64_t block = static_cast<int64_t>(dd) * pp;
  // Cleared first because the chain below stops at the first failure, possibly with meat already
  // made; zero dimensions keep the test above from accepting a partial set.
  acc->geeDimension = 0;
  acc->geeParameters = 0;
  // The extra dd in clusterSolved makes room for pp + 1 right-hand sides per row: 6 by 10 needs 66
  // doubles.
  const bool made =
      remake(pool, acc->meat, linalg::packed_size(pp)) && remake(pool, acc->clusterResiduals, dd) &&
      remake(pool, acc->clusterWeights, dd) && remake(pool, acc->lagSums, dd) &&
      remake(pool, acc->clusterScore, pp) && remake(pool, acc->clusterDesign, block) &&
      remake(pool, acc->clusterSolved, block + dd) && remake(pool, acc->crossSums, packedD) &&
      remake(pool, acc->pairCounts, packedD) && remake(pool, acc->clusterCorrelation, packedD) &&
      remake(pool, acc->clusterPositions, dd) && remake(pool, acc->pivotIndices, dd) &&
      remake(pool, acc->factoredPositions, dd);
  if (!made) return false;
  acc->geeDimension = dd;
  acc->geeParameters = pp;
  // The remade buffers hold no earlier factor, and no real count equals -1.
  acc->factoredCount = -1;
  return true;
}

void forgetKeptMeans(core::WorkerSlot* slot) {
  if (slot->accumulators != nullptr) slot->accumulators->keptRows = 0;
}

}  // namespace clustfit::workers
