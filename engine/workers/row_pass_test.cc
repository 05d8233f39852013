// The row pass over a worker's record file, in memory and spilled to its scratch file: every
// row once, in order, read in place through a copy of the view; clusters of consecutive equal
// subject keys; the linear predictor over the active cells with its missing-value rule; the
// rows the likelihood passes leave out; and the packed rank-1 update against a dense reference.
#include "engine/workers/row_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/host/kernel_access.h"
#include "engine/linalg/packed.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"
#include "include/clustfit/ext_record.h"

namespace clustfit::workers {
namespace {

// Rows of three doubles: subject key (int64 bits), value, row number.
constexpr int32_t kRowDoubles = 3;

// The key's 64 bits are copied unchanged, not converted, so key 1 becomes a tiny denormal double
// rather than 1.0. Going through memcpy keeps the type pun defined, and two different keys can
// never collapse to one cell through rounding.
double keyCell(int64_t key) {
  double cell;
  std::memcpy(&cell, &key, sizeof cell);
  return cell;
}

// A worker slot whose record file holds `keys.size()` rows, with its row view on the cells.
class WorkerFile {
 public:
  // Each row is (key, 10 r, r), so row 3 holds its key, 30.0 and 3.0. The value and the row number
  // both follow from the write order, which lets a pass check that a row arrives whole and in its
  // place.
  WorkerFile(const std::vector<int64_t>& keys, int64_t rowsPerBlock) {
    const KernelObject* kernel = kernel::kernelObject();
    host::setHostKernel(kernel);
    extension_ = static_cast<CfRecordExtension*>(kernel->loadExtension(u"qvrec", 5, 0));
    slot_.recordFile = extension_->createRecordFile(extension_, 0);
    // The record length is in bytes: three doubles of 8 bytes make 24.
    const CfRecordParams params{kRowDoubles * 8, rowsPerBlock, 1, {0, 0, 0}};
    slot_.recordHandle = slot_.recordFile->recordOpen(slot_.recordFile, &params);
    for (size_t r = 0; r < keys.size(); ++r) {
      const double row[kRowDoubles] = {keyCell(keys[r]), 10.0 * r, static_cast<double>(r)};
      EXPECT_EQ(slot_.recordFile->recordWrite(slot_.recordFile, slot_.recordHandle, row), 0);
    }
    int64_t written = 0;
    int64_t held = 0;
    slot_.recordFile->recordQuery(
        slot_.recordFile, slot_.recordHandle, CLUSTFIT_RECORD_ROWS_WRITTEN, &written, 0);
    slot_.recordFile->recordQuery(
        slot_.recordFile, slot_.recordHandle, CLUSTFIT_RECORD_ROWS_IN_MEMORY, &held, 0);
    // The file counts as in memory only while it still holds as many rows as were written. With no
    // rows 0 < 0 is false, so an empty file is marked in memory whatever the budget, and
    // recordFinish is not called for it.
    slot_.inMemory = held < written ? 0 : 1;
    if (!slot_.inMemory) slot_.recordFile->recordFinish(slot_.recordFile, slot_.recordHandle);
    slot_.rowCount = written;
    slot_.rowBuffer = buffer_;
    // The view's pointers name places inside buffer_: the key at cell 0 and the design one double
    // later. That makes design[0] the value and design[1] the row number in the tests below.
    view_.subjectKey = &buffer_[0];
    view_.design = &buffer_[1];
    slot_.rowView = &view_;
  }
  // The file was created by the extension, so it is closed first and the extension is released
  // last.
  ~WorkerFile() {
    slot_.recordFile->recordClose(&slot_.recordFile);
    extension_->release(extension_);
  }
  // A copy would keep slot_ and view_ pointing into the other object's buffer_, and both
  // destructors would close the same record file.
  WorkerFile(const WorkerFile&) = delete;
  WorkerFile& operator=(const WorkerFile&) = delete;

  core::WorkerSlot* slot() { return &slot_; }
  core::RowView* view() { return &view_; }

 private:
  CfRecordExtension* extension_ = nullptr;
  core::WorkerSlot slot_{};
  core::RowView view_{};
  double buffer_[kRowDoubles] = {};
};

// Row numbers grouped by cluster.
std::vector<std::vector<int32_t>> clustersOf(core::WorkerSlot* slot) {
  // Rows gather in `open` until the end callback moves them into `clusters`. The last cluster
  // therefore appears only if the pass also calls that callback after the final row.
  std::vector<std::vector<int32_t>> clusters;
  std::vector<int32_t> open;
  int32_t ends = 0;
  const int32_t status = forEachClusterRow(
      slot,
      [&](const core::RowView& view, bool opens) -> int32_t {
        // The end callback empties `open`, so a row must be flagged as opening exactly when
        // nothing has been gathered since the last end. A missed end or a wrong flag fails here.
        EXPECT_EQ(opens, open.empty());
        open.push_back(static_cast<int32_t>(view.design[1]));
        return 0;
      },
      [&]() -> int32_t {
        ++ends;
        clusters.push_back(open);
        open.clear();
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ends, static_cast<int32_t>(clusters.size()));
  return clusters;
}

// The parameter chooses the storage: true shrinks the memory budget so that rows spill, false
// leaves the budget as it was.
class RowPass : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The budget is kept outside the fixture, so its value is saved here and put back in TearDown.
    // Otherwise a spilled case would change the storage of the tests after it.
    budget_ = kernel::recordMemoryBudget();
    // A budget below one block spills every file.
    if (GetParam()) kernel::setRecordMemoryBudget(1);
  }
  void TearDown() override { kernel::setRecordMemoryBudget(budget_); }
  bool spilled() const { return GetParam(); }

 private:
  int64_t budget_ = 0;
};

TEST_P(RowPass, EveryRowOnceInOrder) {
  std::vector<int64_t> keys(1234);
  // With blocks of 100, the 1234 rows fill twelve blocks and leave 34 rows in a thirteenth, so the
  // pass has to cross block boundaries and stop inside a partly filled block.
  for (size_t r = 0; r < keys.size(); ++r) keys[r] = static_cast<int64_t>(r / 7);
  WorkerFile file(keys, /*rowsPerBlock=*/100);
  EXPECT_EQ(file.slot()->inMemory, spilled() ? 0 : 1);
  // The second round shows that a finished pass leaves the slot ready to start again from row 0.
  for (int32_t pass = 0; pass < 2; ++pass) {
    int32_t next = 0;
    const int32_t status = forEachRow(file.slot(), [&](const core::RowView& view) -> int32_t {
      EXPECT_EQ(view.design[1], next);
      EXPECT_EQ(view.design[0], 10.0 * next);
      EXPECT_EQ(file.slot()->rowIndex, next);
      ++next;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(next, 1234);
    EXPECT_EQ(file.slot()->rowIndex, 1234);
  }
}

TEST_P(RowPass, RowsAreReadInPlaceThroughACopyOfTheView) {
  WorkerFile file({4, 4, 6}, /*rowsPerBlock=*/2);
  core::WorkerSlot* slot = file.slot();
  double weight = 2.5;
  file.view()->weight = &weight;  // a cell outside the row stays where it is
  const double* buffer = slot->rowBuffer;
  int32_t next = 0;
  const int32_t status = forEachRow(slot, [&](const core::RowView& view) -> int32_t {
    // The cells are compared by address, not by value: a pointer into the row buffer must have
    // moved to the same offset within the current row.
    const auto* row = reinterpret_cast<const double*>(slot->currentRow);
    EXPECT_EQ(view.subjectKey, row);
    EXPECT_EQ(view.design, row + 1);
    EXPECT_EQ(view.weight, &weight);
    EXPECT_NE(&view, slot->rowView);
    EXPECT_EQ(view.design[1], next++);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(next, 3);
  // The slot's own view must still point at the row buffer, and the buffer must still hold its
  // initial zeros, which shows that no row was copied through it.
  EXPECT_EQ(file.view()->subjectKey, buffer);
  EXPECT_EQ(file.view()->design, buffer + 1);
  for (int32_t j = 0; j < kRowDoubles; ++j) EXPECT_EQ(buffer[j], 0.0);
}

TEST_P(RowPass, NonzeroStatusEndsThePass) {
  WorkerFile file({1, 1, 2, 2, 3}, /*rowsPerBlock=*/2);
  int32_t seen = 0;
  // The third call returns 7, so the pass must hand back 7 and leave the remaining two rows
  // unvisited.
  EXPECT_EQ(forEachRow(file.slot(), [&](const core::RowView&) { return ++seen == 3 ? 7 : 0; }), 7);
  EXPECT_EQ(seen, 3);
}

TEST_P(RowPass, ClustersAreRunsOfEqualKeys) {
  // Key 5 comes back after another key: it opens a new cluster. -0.0 and 0.0 as doubles would
  // compare equal; as keys their bit patterns differ.
  const int64_t negativeZero = static_cast<int64_t>(0x8000000000000000ULL);
  // Rows 5 and 6 hold key 0 and the sign-bit key, so they fall into different clusters, while rows
  // 6 and 7 share a key and stay together. Row 4 stands alone although its key equals that of rows
  // 0 to 2.
  WorkerFile file({5, 5, 5, 8, 5, 0, negativeZero, negativeZero, 9}, /*rowsPerBlock=*/4);
  const std::vector<std::vector<int32_t>> expected = {{0, 1, 2}, {3}, {4}, {5}, {6, 7}, {8}};
  EXPECT_EQ(clustersOf(file.slot()), expected);
}

TEST_P(RowPass, WithoutSubjectKeyEveryRowIsACluster) {
  WorkerFile file({1, 1, 1}, /*rowsPerBlock=*/2);
  // The stored keys are all 1, so the single-row clusters can come only from the null pointer.
  file.view()->subjectKey = nullptr;
  const std::vector<std::vector<int32_t>> expected = {{0}, {1}, {2}};
  EXPECT_EQ(clustersOf(file.slot()), expected);
}

TEST_P(RowPass, EmptyFileHasNoRowsAndNoClusters) {
  WorkerFile file({}, /*rowsPerBlock=*/1);
  EXPECT_TRUE(clustersOf(file.slot()).empty());
}

INSTANTIATE_TEST_SUITE_P(Storage, RowPass, ::testing::Bool(), [](const auto& param) {
  return param.param ? std::string("Spilled") : std::string("InMemory");
});

TEST(LinearPredictor, ActiveCellsTimesBetaPlusOffset) {
  // Cell 2 holds 99 and is not in the active list, so it would show in the sum if it were used.
  // The expected value is 0.5 - 2 - 6 + 0.25 = -7.25; these terms are exact in binary, so exact
  // comparison holds.
  double row[5] = {1.0, 2.0, 99.0, -3.0, 0.5};
  double offset = 0.25;
  double eta = 0.0;
  core::RowView view{};
  view.design = row;
  view.offset = &offset;
  view.linearPredictor = &eta;
  const int32_t active[] = {0, 1, 3};
  const double beta[] = {0.5, -1.0, 2.0};
  double x[3];
  EXPECT_EQ(linearPredictor(view, active, 3, beta, x), 0.5 - 2.0 - 6.0 + 0.25);
  EXPECT_EQ(eta, 0.5 - 2.0 - 6.0 + 0.25);
  // x receives the active cells side by side, so its third entry is design cell 3, not cell 2.
  EXPECT_EQ(x[2], -3.0);
  row[3] = missingValue();
  EXPECT_TRUE(isMissing(linearPredictor(view, active, 3, beta, x)));
  EXPECT_TRUE(isMissing(eta));
  // An aliased cell does not take part, whatever it holds.
  row[3] = -3.0;
  row[2] = missingValue();
  EXPECT_FALSE(isMissing(linearPredictor(view, active, 3, beta, x)));
}

TEST(UsableRow, LeavesOutRowsTheFitCannotUse) {
  struct Case {
    double y;
    double w;
    double f;
    int64_t missedVisit;
    bool usable;
  };
  const Case cases[] = {
      {1.0, 1.0, 1.0, 0, true},
      {missingValue(), 1.0, 1.0, 0, false},
      {1.0, missingValue(), 1.0, 0, false},
      {1.0, 0.0, 1.0, 0, false},
      {1.0, -2.0, 1.0, 0, false},
      {1.0, 1.0, 0.0, 0, false},
      {1.0, 1.0, missingValue(), 0, false},
      {1.0, 0.5, 3.0, 0, true},
      {1.0, 1.0, 1.0, 1, false},
  };
  for (const Case& c : cases) {
    core::RowView view{};
    // The flag is an int64 stored in a double cell, as the subject key is, so it is built from
    // bits too.
    double flag = keyCell(c.missedVisit);
    view.response = &c.y;
    view.weight = &c.w;
    view.frequency = &c.f;
    view.missingResponse = &flag;
    EXPECT_EQ(usableRow(view), c.usable) << c.y << " " << c.w << " " << c.f;
  }
}

TEST(PackedRank1, MatchesTheDenseUpdate) {
  const int32_t n = 6;
  // The zeros at positions 1 and 4 cover entries that the update must leave as they were. The
  // packed cells start at distinct values, so overwriting instead of adding, or a shifted index,
  // changes a comparison.
  const double x[n] = {1.5, 0.0, -2.0, 3.25, 0.0, 0.5};
  std::vector<double> packed(static_cast<size_t>(linalg::packed_size(n)));
  for (size_t j = 0; j < packed.size(); ++j) packed[j] = 0.1 * static_cast<double>(j);
  const std::vector<double> before = packed;
  packedRank1(packed.data(), x, n, 0.75);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const int32_t at = linalg::packed_index(i, j);
      EXPECT_DOUBLE_EQ(packed[at], before[at] + 0.75 * x[i] * x[j]) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace clustfit::workers
