// The one walk over the rows of a host record file: an in-memory file is a single block holding
// every row; a spilled file is fetched back block by block into the file's block buffer, whose
// rows start at the buffer's beginning after every fetch. Rows are read in place, never copied.
// A cursor serves one thread at a time.
#pragma once

#include <cstdint>

#include "include/clustfit/ext_record.h"

namespace clustfit::host {

class RecordCursor {
 public:
  // Status of a block that could not be read (an unnamed failure).
  static constexpr int64_t kUnreadable = -1;

  // Starts at row 0 of `file` through `handle`; `inMemory` and `rowCount` are what writing the
  // file left. False when there is no file or handle, or the file reports no row length.
  bool open(CfRecordFile* file, CfRecordHandle* handle, bool inMemory, int64_t rowCount);

  int64_t rowBytes() const { return rowBytes_; }

  // Makes the next rows readable, from the first row not yet handed out, and points block() at
  // the first of them: every row of an in-memory file at the first call, else one fetched
  // block. Gives the number of rows, 0 at the end, or a negative host code (kUnreadable when
  // the block has no address).
  int64_t nextBlock();
  const uint8_t* block() const { return block_; }

  // Row `index` alone, for a walk in another order than the file's: in place in an in-memory
  // file, else in the block last fetched for rowAt when it holds the row, else the first row of
  // a block fetched from it (valid until the next fetch). None when a spilled file makes no
  // row readable there. The cursor must be its stream's only reader while it serves rows.
  const uint8_t* rowAt(int64_t index);

 private:
  const uint8_t* blockAddress();

  CfRecordFile* file_ = nullptr;
  CfRecordHandle* handle_ = nullptr;
  bool inMemory_ = false;
  int64_t rowCount_ = 0;
  int64_t rowBytes_ = 0;
  int64_t next_ = 0;  // first row the next block starts at
  const uint8_t* block_ = nullptr;
  // Spilled files: the rows [fetchedFirst_, fetchedFirst_ + fetchedCount_) rowAt fetched last.
  int64_t fetchedFirst_ = 0;
  int64_t fetchedCount_ = 0;
};

}  // namespace clustfit::host
