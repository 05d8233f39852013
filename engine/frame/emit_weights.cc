// Weight emission: a row pass over every worker's record file on the host's thread (the
// workers are idle between entry points).
#include "engine/frame/emit_weights.h"

#include <cstring>

#include "engine/frame/instance.h"
#include "engine/host/kernel_access.h"
#include "include/clustfit/ext_record.h"

namespace clustfit::frame {
namespace {

constexpr int32_t kObservationWeighting = 1;
constexpr int32_t kSubjectWeighting = 2;

// Emits the weights of one worker's rows in file order.
void emitSlotWeights(EngineInstance* instance, core::FitState* state, core::WorkerSlot* slot) {
  CfRecordFile* file = slot->recordFile;
  if (file == nullptr || slot->recordHandle == nullptr || slot->rowBuffer == nullptr) return;
  const uint8_t* block = nullptr;
  int64_t rowBytes = 0;
  file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
  file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_ROW_BYTES, &rowBytes, 0);
  const core::RowView& view = *slot->rowView;
  const bool skipMissedVisits = state->options->missModel != 0;
  slot->rowIndex = 0;
  for (;;) {
    const int64_t readable = slot->inMemory
                                 ? slot->rowCount
                                 : file->recordFetch(file, slot->recordHandle, slot->rowIndex);
    if (readable < 1) break;
    if (!slot->inMemory) {
      file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
    }
    const uint8_t* row = block;
    for (int64_t i = 0; i < readable; ++i, row += rowBytes) {
      std::memcpy(slot->rowBuffer, row, static_cast<size_t>(rowBytes));
      const bool missedVisit = skipMissedVisits && view.missingResponse != nullptr &&
                               *view.missingResponse == 1.0;
      if (!missedVisit) instance->hostCallbacks->emitValue(instance, *view.weight);
      ++slot->rowIndex;
    }
    if (slot->inMemory) break;
  }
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
  for (int32_t i = 0; i < threads; ++i) state->workerSlots[i].rowView = &state->workerSlots[i].rowViews[1];
  for (int32_t i = 0; i < threads; ++i) {
    core::WorkerSlot* slot = &state->workerSlots[i];
    if (slot->active) emitSlotWeights(instance, state, slot);
  }
  for (int32_t i = 0; i < threads; ++i) state->workerSlots[i].rowView = &state->workerSlots[i].rowViews[0];
  return 0;
}

}  // namespace clustfit::frame
