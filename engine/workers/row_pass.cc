// The start of the row pass: the slot's cursor over its record file.
#include "engine/workers/row_pass.h"

namespace clustfit::workers {

bool beginRowPass(core::WorkerSlot* slot, host::RecordCursor* cursor) {
  slot->rowIndex = 0;
  slot->currentRow = nullptr;
  return cursor->open(slot->recordFile, slot->recordHandle, slot->inMemory != 0, slot->rowCount);
}

}  // namespace clustfit::workers
