/*
 * Walks the rows of a record file that is either whole in memory or fetched in blocks. A
 * successful open comes first and resets every position; nextBlock then moves forward from next_,
 * while rowAt jumps to an index and remembers the range it fetched. Both use block_, so nextBlock
 * empties that range before it fetches.
 */
#include "engine/host/record_cursor.h"

namespace clustfit::host {

bool RecordCursor::open(CfRecordFile* file,
                        CfRecordHandle* handle,
                        bool inMemory,
                        int64_t rowCount) {
  file_ = file;
  handle_ = handle;
  inMemory_ = inMemory;
  rowCount_ = rowCount;
  rowBytes_ = 0;
  next_ = 0;
  block_ = nullptr;
  fetchedFirst_ = 0;
  fetchedCount_ = 0;
  if (file == nullptr || handle == nullptr) return false;
  file->recordQuery(file, handle, CLUSTFIT_RECORD_ROW_BYTES, &rowBytes_, 0);
  return rowBytes_ > 0;
}

const uint8_t* RecordCursor::blockAddress() {
  void* block = nullptr;
  file_->recordQuery(file_, handle_, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
  return static_cast<const uint8_t*>(block);
}

int64_t RecordCursor::nextBlock() {
  int64_t readable = 0;
  if (inMemory_) {
    if (next_ > 0) return 0;
    readable = rowCount_;
  } else {
    fetchedCount_ = 0;
    readable = file_->recordFetch(file_, handle_, next_);
    if (readable < 1) return readable;
  }
  if (readable > 0) {
    block_ = blockAddress();
    if (block_ == nullptr) return kUnreadable;
  }
  // An empty in-memory file still advances by 1, which marks its single block as handed out.
  next_ += readable > 0 ? readable : 1;
  return readable;
}

const uint8_t* RecordCursor::rowAt(int64_t index) {
  if (inMemory_) {
    if (block_ == nullptr) block_ = blockAddress();
    return block_ != nullptr ? block_ + index * rowBytes_ : nullptr;
  }
  // A walk in the file's order finds most rows in the block fetched last.
  if (block_ != nullptr && index >= fetchedFirst_ && index < fetchedFirst_ + fetchedCount_) {
    // With rows 100 to 149 fetched and 16 bytes a row, row 103 lies 48 bytes into the block.
    return block_ + (index - fetchedFirst_) * rowBytes_;
  }
  // Cleared before the fetch, so that after a failure the old range cannot match a later index.
  block_ = nullptr;
  const int64_t fetched = file_->recordFetch(file_, handle_, index);
  if (fetched < 1) return nullptr;
  block_ = blockAddress();
  fetchedFirst_ = index;
  fetchedCount_ = block_ != nullptr ? fetched : 0;
  return block_;
}

}  // namespace clustfit::host
