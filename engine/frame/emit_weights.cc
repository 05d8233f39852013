// Weight emission: a row pass over every worker's record file on the host's thread (the
// workers are idle between entry points).
#include "engine/frame/emit_weights.h"

#include "engine/frame/instance.h"
#include "engine/workers/row_pass.h"

namespace clustfit::frame {
namespace {

constexpr int32_t kObservationWeighting = 1;
constexpr int32_t kSubjectWeighting = 2;

// Emits the weights of one worker's rows in file order, read in place by the row pass.
void emitSlotWeights(EngineInstance* instance, core::FitState* state, core::WorkerSlot* slot) {
  if (slot->rowBuffer == nullptr) return;
  const bool skipMissedVisits = state->options->missModel != 0;
  // A file that cannot be read back ends the emission; the host has what was emitted.
  static_cast<void>(workers::forEachRow(slot, [&](const core::RowView& view) -> int32_t {
    const bool missedVisit =
        skipMissedVisits && view.missingResponse != nullptr && *view.missingResponse == 1.0;
    if (!missedVisit) instance->hostCallbacks->emitValue(instance, *view.weight);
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
  const int32_t threads = state->firstView.threadCount;
  for (int32_t i = 0; i < threads; ++i)
    state->workerSlots[i].rowView = &state->workerSlots[i].rowViews[1];
  for (int32_t i = 0; i < threads; ++i) {
    core::WorkerSlot* slot = &state->workerSlots[i];
    if (slot->active) emitSlotWeights(instance, state, slot);
  }
  for (int32_t i = 0; i < threads; ++i)
    state->workerSlots[i].rowView = &state->workerSlots[i].rowViews[0];
  return 0;
}

}  // namespace clustfit::frame
