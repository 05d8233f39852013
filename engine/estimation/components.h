// The component models of a fit and their buffers: switching the current component, growing
// instance-pool buffers, and giving everything back when the instance is reset or destroyed.
// Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::estimation {

// Makes component c (0 the response model, 1 the missingness model) current: the model record,
// shape, results and estimates pointers, and every worker's row view.
void selectComponent(core::FitState* state, int32_t component);

// Makes *block hold at least `count` items of `itemBytes` from the instance pool (an old,
// smaller block is given back; a new block is zero-filled). Keeps a large enough block as it
// is. False when memory is short (the block and its capacity are then none and 0).
bool ensureBlock(
    core::FitState* state, void** block, int64_t* capacity, int64_t count, int64_t itemBytes);

template <typename T, typename Capacity>
bool ensureBuffer(core::FitState* state, T*& buffer, Capacity& capacity, int64_t count) {
  void* block = buffer;
  int64_t items = capacity;
  const bool ok = ensureBlock(state, &block, &items, count, static_cast<int64_t>(sizeof(T)));
  buffer = static_cast<T*>(block);
  capacity = static_cast<Capacity>(items);
  return ok;
}

// Frees every buffer of both components and zeroes their records; the optimizer stays. Used
// between runs of one instance.
void resetEstimation(core::FitState* state);

// Releases the optimizer object (when there is one). Used when the instance is destroyed.
void releaseOptimizer(core::FitState* state);

}  // namespace clustfit::estimation
