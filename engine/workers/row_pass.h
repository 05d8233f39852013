// The row pass every task runs: the worker's record file is walked block by block (with the
// host's record cursor), and each
// row is handed to the task through a copy of the slot's RowView whose row cells point at the
// row where it lies in the block (rows are read in place, never copied). Consecutive rows with
// the same subject key (compared as a 64-bit pattern) form a cluster. Templates so that the
// per-row work inlines into the task's loop; runs on the worker's own thread and touches only
// its slot.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/core/fit_state.h"
#include "engine/host/record_cursor.h"
#include "engine/workers/packed_updates_internal.h"
#include "include/clustfit/status.h"

namespace clustfit::workers {

// Status of a pass whose record file could not be read (an unnamed failure).
inline constexpr int32_t kRowPassFailure = -1;

// How many rows ahead of the row in hand the row pass asks for rows to be cached.
inline constexpr size_t kPrefetchRows = 8;

// Starts the pass over the slot's record file at row 0. False when the slot has no record
// file or handle (a worker without rows).
bool beginRowPass(core::WorkerSlot* slot, host::RecordCursor* cursor);

// The row cells of a RowView: its members that point into the slot's row buffer, with their
// offsets in doubles. The other members (default cells, scratch, sums) are left as they are.
class RowCells {
 public:
  RowCells(const core::RowView& view, const double* rowBuffer, int64_t rowDoubles) {
    for (const double* core::RowView::*member : kRowMembers) {
      const double* cell = view.*member;
      if (cell != nullptr && rowBuffer != nullptr && cell >= rowBuffer &&
          cell < rowBuffer + rowDoubles) {
        members_[count_] = member;
        offsets_[count_] = cell - rowBuffer;
        ++count_;
      }
    }
  }

  // Points the row cells of `view` at the row starting at `row`.
  void pointAt(core::RowView* view, const double* row) const {
    for (int32_t i = 0; i < count_; ++i) view->*members_[i] = row + offsets_[i];
  }

 private:
  static constexpr const double* core::RowView::*kRowMembers[] = {&core::RowView::response,
                                                                  &core::RowView::weight,
                                                                  &core::RowView::trials,
                                                                  &core::RowView::offset,
                                                                  &core::RowView::frequency,
                                                                  &core::RowView::design,
                                                                  &core::RowView::subjectKey,
                                                                  &core::RowView::position,
                                                                  &core::RowView::pairA,
                                                                  &core::RowView::pairB,
                                                                  &core::RowView::missingResponse};
  static constexpr int32_t kMemberCount = sizeof(kRowMembers) / sizeof(kRowMembers[0]);

  const double* core::RowView::*members_[kMemberCount] = {};
  int64_t offsets_[kMemberCount] = {};
  int32_t count_ = 0;
};

// Calls onRow(const core::RowView&) -> int32_t for every row of the worker, in file order.
// The view is a copy of the slot's RowView whose cells in the row buffer are moved onto the
// row in hand, read in place in the record file's block (slot->currentRow); the slot's own
// view and row buffer are not touched. A nonzero status from onRow ends the pass with it.
template <typename OnRow>
int32_t forEachRow(core::WorkerSlot* slot, OnRow&& onRow) {
  host::RecordCursor cursor;
  if (!beginRowPass(slot, &cursor)) return 0;
  core::RowView view = *slot->rowView;
  const RowCells cells(view, slot->rowBuffer, cursor.rowBytes() / 8);
  const auto rowBytes = static_cast<size_t>(cursor.rowBytes());
  for (;;) {
    const int64_t readable = cursor.nextBlock();
    if (readable < 0) return kRowPassFailure;
    if (readable < 1) return 0;
    slot->currentRow = cursor.block();
    const uint8_t* blockEnd = slot->currentRow + static_cast<size_t>(readable) * rowBytes;
    for (int64_t r = 0; r < readable; ++r) {
      // The row kPrefetchRows ahead is asked for now: a row's work is too short for the
      // processor's own prefetching to have it in the cache by the time it is read.
      const uint8_t* ahead = slot->currentRow + kPrefetchRows * rowBytes;
      if (ahead < blockEnd) {
        for (size_t at = 0; at < rowBytes; at += 64) __builtin_prefetch(ahead + at);
      }
      cells.pointAt(&view, reinterpret_cast<const double*>(slot->currentRow));
      if (const int32_t status = onRow(view); status != 0) return status;
      ++slot->rowIndex;
      slot->currentRow += rowBytes;
    }
  }
}

// The subject key cell of the row in hand as a bit pattern.
inline uint64_t subjectKeyBits(const core::RowView& view) {
  uint64_t bits = 0;
  std::memcpy(&bits, view.subjectKey, sizeof bits);
  return bits;
}

// The row pass with clusters: onRow(view, opensCluster) for every row, where opensCluster is
// true for the first row of a cluster, and onClusterEnd() -> int32_t once a cluster's last row
// has been handed over. Without a subject key every row is a cluster of its own.
template <typename OnRow, typename OnClusterEnd>
int32_t forEachClusterRow(core::WorkerSlot* slot, OnRow&& onRow, OnClusterEnd&& onClusterEnd) {
  bool open = false;
  uint64_t openKey = 0;
  int32_t status = forEachRow(slot, [&](const core::RowView& view) -> int32_t {
    const bool keyed = view.subjectKey != nullptr;
    const uint64_t key = keyed ? subjectKeyBits(view) : 0;
    if (open && (!keyed || key != openKey)) {
      open = false;
      if (const int32_t ended = onClusterEnd(); ended != 0) return ended;
    }
    const bool opens = !open;
    open = true;
    openKey = key;
    return onRow(view, opens);
  });
  if (status == 0 && open) status = onClusterEnd();
  return status;
}

// False for a row the likelihood passes leave out: a missed visit, or a missing response,
// weight or frequency, a weight that is not positive or a frequency below 1. Without a subject
// effect the worker files hold every intake row, usable or not.
inline bool usableRow(const core::RowView& view) {
  if (view.missingResponse != nullptr) {
    uint64_t flag = 0;
    std::memcpy(&flag, view.missingResponse, sizeof flag);
    if (flag != 0) return false;
  }
  const double y = *view.response;
  const double w = *view.weight;
  const double f = *view.frequency;
  // Missing values are tested first: an ordered comparison with a NaN raises the invalid
  // operation trap.
  if (isMissing(y) || isMissing(w) || isMissing(f)) return false;
  return w > 0.0 && f >= 1.0;
}

// Copies the design cells listed in `columns` (count of them) into x and gives false when one
// of them is missing.
inline bool gatherColumns(const core::RowView& view,
                          const int32_t* columns,
                          int32_t count,
                          double* x) {
  const double* design = view.design;
  // One missing test after the loop instead of a branch per cell. The cells are stored in
  // pairs: the row's vector loops read x in pairs right away, and a pair load is served from a
  // pair store at once, while one that spans two single stores waits for them to reach the
  // cache.
  uint64_t missing = 0;
  int32_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const double a = design[columns[j]];
    const double b = design[columns[j + 1]];
    missing |= static_cast<uint64_t>(isMissing(a)) | static_cast<uint64_t>(isMissing(b));
    _mm_storeu_pd(x + j, _mm_set_pd(b, a));
  }
  if (j < count) {
    const double value = design[columns[j]];
    missing |= static_cast<uint64_t>(isMissing(value));
    x[j] = value;
  }
  return missing == 0;
}

// Linear predictor of the row in hand: the active cells (gathered into x) times beta, plus the
// offset; the missing value, without the offset, when a used cell is missing. Also stored in
// the view's linear-predictor cell.
inline double linearPredictor(const core::RowView& view,
                              const int32_t* activeColumns,
                              int32_t activeCount,
                              const double* beta,
                              double* x) {
  double eta = missingValue();
  if (gatherColumns(view, activeColumns, activeCount, x)) {
    double sum = 0.0;
    for (int32_t j = 0; j < activeCount; ++j) sum += beta[j] * x[j];
    const double offset = *view.offset;
    eta = isMissing(offset) ? offset : sum + offset;
  }
  *view.linearPredictor = eta;
  return eta;
}

// Packed rank-1 update of the leading order-n block of a packed matrix: A_ij += (alpha x_i) x_j
// for j <= i, rows with x_i == 0 skipped (the arithmetic of linalg::packed_rank1_update, inline
// because it runs once per row; unrolled for small orders, see packed_updates_internal.h).
inline void packedRank1(double* A, const double* x, int32_t n, double alpha) {
  if (packedOuterSkippable(A, x, x, n, alpha)) return;
  double* row = A;
  for (int32_t i = 0; i < n; ++i) {
    const double xi = x[i];
    if (xi != 0.0) {
      const double s = alpha * xi;
      for (int32_t j = 0; j <= i; ++j) row[j] += s * x[j];
    }
    row += i + 1;
  }
}

}  // namespace clustfit::workers
