// Block access of the row pass. An in-memory file is one block holding every row; a spilled
// file is read back block by block into the record file's block buffer, whose rows start at
// the buffer's beginning after every fetch.
#include "engine/workers/row_pass.h"

#include "include/clustfit/ext_record.h"

namespace clustfit::workers {

bool beginRowPass(core::WorkerSlot* slot, RowCursor* cursor) {
  slot->rowIndex = 0;
  slot->currentRow = nullptr;
  if (slot->recordFile == nullptr || slot->recordHandle == nullptr) return false;
  cursor->file = slot->recordFile;
  cursor->handle = slot->recordHandle;
  cursor->rowBytes = 0;
  cursor->file->recordQuery(
      cursor->file, cursor->handle, CLUSTFIT_RECORD_ROW_BYTES, &cursor->rowBytes, 0);
  return cursor->rowBytes > 0;
}

int64_t fetchRowBlock(core::WorkerSlot* slot, const RowCursor& cursor, bool first) {
  int64_t readable = 0;
  if (slot->inMemory) {
    if (!first) return 0;
    readable = slot->rowCount;
  } else {
    readable = cursor.file->recordFetch(cursor.file, cursor.handle, slot->rowIndex);
    if (readable < 1) return readable;
  }
  void* block = nullptr;
  if (readable > 0) {
    cursor.file->recordQuery(cursor.file, cursor.handle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
    if (block == nullptr) return kRowPassFailure;
  }
  slot->currentRow = static_cast<const uint8_t*>(block);
  return readable;
}

}  // namespace clustfit::workers
