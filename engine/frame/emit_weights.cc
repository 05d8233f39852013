// Weight emission: a row pass over every worker's record file on the host's thread (the
// workers are idle between entry points), handing over the inverse-probability weights the
// dropout model gave the rows, in the workers' file order.
#include "engine/frame/emit_weights.h"

#include <cstring>

#include "engine/frame/instance.h"
#include "engine/workers/row_pass.h"

namespace clustfit::frame {
namespace {

constexpr int32_t kObservationWeighting = 1;
constexpr int32_t kSubjectWeighting = 2;

// Emits the weights of one worker's rows in file order (the rows are read in place by the row
// pass; the weights sit beside them, one per row). Missed visits carry no weight of their own.
void emitSlotWeights(EngineInstance* instance, core::WorkerSlot* slot) {
  if (slot->rowBuffer == nullptr || slot->ipWeights == nullptr) return;
  int64_t row = -1;
  // A file that cannot be read back ends the emission; the host has what was emitted.
  static_cast<void>(workers::forEachRow(slot, [&](const core::RowView& view) -> int32_t {
    ++row;
    if (row >= slot->ipWeightCount) return -1;
    int32_t missed = 0;
    if (view.missingResponse != nullptr) {
      std::memcpy(&missed, view.missingResponse, sizeof missed);
    }
    if (missed == 0) instance->hostCallbacks->emitValue(instance, slot->ipWeights[row]);
    return 0;
  }));
}

}  // namespace

int32_t emitWeights(EngineInstance* instance) {
  core::FitState* state = fitStateOf(instance);
  if (state == nullptr || state->options == nullptr) return 0;
  const int32_t weighting = state->options->missWeighting;
  if (weighting != kObservationWeighting && weighting != kSubjectWeighting) return 0;
  if (instance->hostCallbacks == nullptr || instance->hostCallbacks->emitValue == nullptr) {
    return 0;
  }
  if (!state->options->missModel) return 0;
  const int32_t threads = state->firstView.threadCount;
  for (int32_t i = 0; i < threads; ++i) {
    core::WorkerSlot* slot = &state->workerSlots[i];
    slot->rowView = &slot->rowViews[0];
    if (slot->active) emitSlotWeights(instance, slot);
  }
  return 0;
}

}  // namespace clustfit::frame
