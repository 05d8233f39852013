// Gives the memory of intake rows back once their one reader has passed them. Cluster
// construction reads each intake row once; when the data come sorted by subject, as they mostly
// do, it reads them in the order they were written, and the rows behind it are never wanted
// again. Without this the whole intake file lives on while the workers' files fill, which is
// the peak of a large fit. A row read out of order ends the releasing: an earlier row may still
// be wanted. A spilled intake file has nothing in memory to give back.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::intake {

class PassedRows {
 public:
  // A reader of `record` whose first row is `firstRow`; it never releases a row before it, so
  // readers of disjoint stretches may release from several threads at once. Without a record
  // nothing is released.
  PassedRows(const RecordHolder* record, int64_t firstRow)
      : file_(record != nullptr && record->inMemory != 0 && record->file != nullptr &&
                      record->file->recordRelease != nullptr
                  ? record->file
                  : nullptr),
        handle_(record != nullptr ? record->handle : nullptr),
        first_(firstRow),
        next_(firstRow),
        released_(firstRow),
        // Several huge pages at a time keeps the calls few; the overlap of one page's rows
        // lets the page that straddles two calls go with the second.
        step_((int64_t{8} << 20) / rowBytesOf(record) + 1),
        overlap_((int64_t{2} << 20) / rowBytesOf(record) + 1) {}

  ~PassedRows() { finish(); }
  PassedRows(const PassedRows&) = delete;
  PassedRows& operator=(const PassedRows&) = delete;

  // Row `index` has been read for the last time.
  void passed(int64_t index) {
    if (file_ == nullptr) return;
    if (index != next_) {
      file_ = nullptr;
      return;
    }
    ++next_;
    if (next_ - released_ >= step_) release();
  }

  // The reader is done: what it passed since the last release goes too.
  void finish() {
    if (file_ != nullptr && next_ > released_) release();
  }

 private:
  static int64_t rowBytesOf(const RecordHolder* record) {
    return record != nullptr ? std::max<int64_t>(1, record->rowBytes) : 1;
  }

  void release() {
    const int64_t from = std::max(first_, released_ - overlap_);
    static_cast<void>(file_->recordRelease(file_, handle_, from, next_));
    released_ = next_;
  }

  CfRecordFile* file_;
  CfRecordHandle* handle_;
  int64_t first_;
  int64_t next_;
  int64_t released_;
  int64_t step_;
  int64_t overlap_;
};

}  // namespace clustfit::intake
