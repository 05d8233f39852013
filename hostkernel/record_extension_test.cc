// Record files: rows come back bit for bit in memory and after spilling, across block
// boundaries, with several streams per file and from two threads; the budget is returned.
#include "hostkernel/record_extension.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "include/clustfit/ext_record.h"
#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr int64_t kLargeBudget = int64_t{1} << 30;

// splitmix64: every byte of every row differs between rows and streams, so a misplaced,
// repeated or truncated row cannot compare equal.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

Bytes makeRow(uint64_t seed, int64_t index, int64_t rowBytes) {
  Bytes row(static_cast<size_t>(rowBytes));
  for (int64_t b = 0; b < rowBytes; ++b) {
    row[b] = static_cast<unsigned char>(mix(seed * 0x100000001ULL + index * 131 + b) >> 56);
  }
  return row;
}

Bytes makeRows(uint64_t seed, int64_t count, int64_t rowBytes) {
  Bytes all;
  for (int64_t i = 0; i < count; ++i) {
    Bytes row = makeRow(seed, i, rowBytes);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

int64_t queryInt(CfRecordFile* file, CfRecordHandle* handle, int32_t what) {
  int64_t value = -12345;
  EXPECT_EQ(file->recordQuery(file, handle, what, &value, 0), 0);
  return value;
}

const unsigned char* blockOf(CfRecordFile* file, CfRecordHandle* handle) {
  void* address = nullptr;
  EXPECT_EQ(file->recordQuery(file, handle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &address, 0), 0);
  return static_cast<const unsigned char*>(address);
}

bool spilled(CfRecordFile* file, CfRecordHandle* handle) {
  return queryInt(file, handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY) <
         queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN);
}

// Reads a stream the way the workers do: the whole block by row index when it is in memory,
// else successive fetches read from the block start, with the address taken once.
Bytes readBack(CfRecordFile* file, CfRecordHandle* handle) {
  const int64_t rowBytes = queryInt(file, handle, CLUSTFIT_RECORD_ROW_BYTES);
  const int64_t written = queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN);
  const unsigned char* block = blockOf(file, handle);
  Bytes all;
  if (!spilled(file, handle)) {
    if (written > 0) all.assign(block, block + written * rowBytes);
    return all;
  }
  for (int64_t index = 0;;) {
    const int64_t count = file->recordFetch(file, handle, index);
    if (count < 1) break;
    EXPECT_EQ(blockOf(file, handle), block) << "block buffer moved";
    all.insert(all.end(), block, block + count * rowBytes);
    index += count;
  }
  return all;
}

void writeRows(CfRecordFile* file,
               CfRecordHandle* handle,
               uint64_t seed,
               int64_t from,
               int64_t to,
               int64_t rowBytes) {
  for (int64_t i = from; i < to; ++i) {
    const Bytes row = makeRow(seed, i, rowBytes);
    ASSERT_EQ(file->recordWrite(file, handle, row.data()), 0) << "row " << i;
  }
}

CfRecordHandle* openStream(CfRecordFile* file,
                           int64_t rowBytes,
                           int64_t rowsPerBlock,
                           int64_t expectedRows = 0) {
  const CfRecordParams params{rowBytes, rowsPerBlock, 1, {expectedRows, 0, 0}};
  return file->recordOpen(file, &params);
}

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedBudget_ = recordMemoryBudget();
    baseline_ = recordMemoryInUse();
    extension_ = static_cast<CfRecordExtension*>(createRecordExtension());
    ASSERT_NE(extension_, nullptr);
  }
  void TearDown() override {
    for (CfRecordFile*& file : files_) {
      if (file != nullptr) file->recordClose(&file);
    }
    extension_->release(extension_);
    EXPECT_EQ(recordMemoryInUse(), baseline_);
    setRecordMemoryBudget(savedBudget_);
  }
  CfRecordFile* newFile() {
    CfRecordFile* file = extension_->createRecordFile(extension_, 0);
    EXPECT_NE(file, nullptr);
    files_.push_back(file);
    return file;
  }

  int64_t savedBudget_ = 0;
  int64_t baseline_ = 0;
  CfRecordExtension* extension_ = nullptr;
  std::vector<CfRecordFile*> files_;
};

TEST_F(RecordFileTest, InMemoryRowsComeBackByIndexAndByFetch) {
  setRecordMemoryBudget(kLargeBudget);
  struct Case {
    int64_t rowBytes;
    int64_t rows;
  };
  const Case cases[] = {{8, 0}, {8, 1}, {24, 7}, {128, 1000}, {3, 5001}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rowBytes " + std::to_string(c.rowBytes) + " rows " + std::to_string(c.rows));
    CfRecordFile* file = newFile();
    CfRecordHandle* handle = openStream(file, c.rowBytes, 50);
    ASSERT_NE(handle, nullptr);
    writeRows(file, handle, 11, 0, c.rows, c.rowBytes);
    EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROW_BYTES), c.rowBytes);
    EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN), c.rows);
    EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY), c.rows);
    EXPECT_EQ(file->recordFinish(file, handle), 0);
    EXPECT_EQ(readBack(file, handle), makeRows(11, c.rows, c.rowBytes));
    // The block is the whole stream: a fetch moves nothing and counts to the end.
    const unsigned char* block = blockOf(file, handle);
    for (int64_t first : {int64_t{0}, c.rows / 2, c.rows, c.rows + 3}) {
      EXPECT_EQ(file->recordFetch(file, handle, first), c.rows > first ? c.rows - first : 0);
      EXPECT_EQ(blockOf(file, handle), block);
    }
    if (c.rows > 0) {
      const Bytes last = makeRow(11, c.rows - 1, c.rowBytes);
      EXPECT_EQ(memcmp(block + (c.rows - 1) * c.rowBytes, last.data(), c.rowBytes), 0);
    }
  }
}

// Streams of several megabytes live in huge-page mappings that grow in place or move: they stay
// in memory with every row intact, whatever the expected-row hint says. A hint that covers the
// stream sizes the block once, so its address never changes.
TEST_F(RecordFileTest, LargeStreamsGrowInMemoryWhateverTheHint) {
  setRecordMemoryBudget(kLargeBudget);
  const int64_t rowBytes = 136;
  const int64_t rows = 40000;  // 5.4 MB: past several 2 MB pages and doublings
  const Bytes expected = makeRows(31, rows, rowBytes);
  for (int64_t hint : {int64_t{0}, int64_t{1000}, rows, 3 * rows, int64_t{-5}}) {
    SCOPED_TRACE("hint " + std::to_string(hint));
    CfRecordFile* file = newFile();
    CfRecordHandle* handle = openStream(file, rowBytes, 500, hint);
    ASSERT_NE(handle, nullptr);
    writeRows(file, handle, 31, 0, 1, rowBytes);
    const unsigned char* first = blockOf(file, handle);
    writeRows(file, handle, 31, 1, rows, rowBytes);
    EXPECT_FALSE(spilled(file, handle));
    EXPECT_EQ(file->recordFinish(file, handle), 0);
    EXPECT_EQ(readBack(file, handle), expected);
    if (hint >= rows) {
      EXPECT_EQ(blockOf(file, handle), first);
    }
  }
}

// Released rows of an in-memory stream give their whole 2 MB pages back; the rows around them,
// and rows appended afterwards, stay intact. A spilled stream keeps every row.
TEST_F(RecordFileTest, ReleasedRowsGiveTheirPagesBackAndSpareTheRest) {
  const int64_t rowBytes = 136;
  const int64_t rows = 60000;      // 8.2 MB
  const int64_t released = 45000;  // 6.1 MB: at least two whole 2 MB pages wherever it starts
  const Bytes expected = makeRows(41, rows + 100, rowBytes);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGE_SIZE));
  const uintptr_t huge = uintptr_t{2} << 20;
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    setRecordMemoryBudget(spill ? int64_t{64} << 10 : kLargeBudget);
    CfRecordFile* file = newFile();
    CfRecordHandle* handle = openStream(file, rowBytes, 500, rows);
    ASSERT_NE(handle, nullptr);
    writeRows(file, handle, 41, 0, rows, rowBytes);
    ASSERT_EQ(spilled(file, handle), spill);
    EXPECT_EQ(file->recordRelease(file, handle, 0, released), 0);
    // Beyond the end, empty and reversed ranges.
    EXPECT_EQ(file->recordRelease(file, handle, rows, rows + 10), 0);
    EXPECT_EQ(file->recordRelease(file, handle, 5, 5), 0);
    EXPECT_EQ(file->recordRelease(file, handle, 6, 5), CLUSTFIT_HOST_INVALID);
    EXPECT_EQ(file->recordRelease(file, handle, -1, 5), CLUSTFIT_HOST_INVALID);
    // In memory, the whole 2 MB pages inside the released rows are gone (checked before any
    // read, which would map them again).
    size_t keptBefore = 0;
    size_t keptFrom = 0;
    if (!spill) {
      const auto begin = reinterpret_cast<uintptr_t>(blockOf(file, handle));
      const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
      const uintptr_t last = (begin + static_cast<uintptr_t>(released * rowBytes)) & ~(huge - 1);
      ASSERT_LT(first, last);
      std::vector<unsigned char> resident((last - first) / page);
      ASSERT_EQ(mincore(reinterpret_cast<void*>(first), last - first, resident.data()), 0);
      EXPECT_TRUE(std::none_of(
          resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
      keptBefore = first - begin;
      keptFrom = last - begin;
    }
    // Appending goes on, and moving the block keeps what it holds.
    writeRows(file, handle, 41, rows, rows + 100, rowBytes);
    EXPECT_EQ(file->recordFinish(file, handle), 0);
    const Bytes back = readBack(file, handle);
    ASSERT_EQ(back.size(), expected.size());
    if (spill) {
      EXPECT_EQ(back, expected);
      continue;
    }
    EXPECT_EQ(memcmp(back.data(), expected.data(), keptBefore), 0);
    EXPECT_EQ(memcmp(back.data() + keptFrom, expected.data() + keptFrom, back.size() - keptFrom),
              0);
  }
}

// A hint beyond the budget takes what the budget has left and then spills as any stream does.
TEST_F(RecordFileTest, HintBeyondTheBudgetSpills) {
  setRecordMemoryBudget(64 << 10);
  const int64_t rowBytes = 40;
  const int64_t rows = 5000;
  CfRecordFile* file = newFile();
  CfRecordHandle* handle = openStream(file, rowBytes, 100, 100000);
  ASSERT_NE(handle, nullptr);
  writeRows(file, handle, 37, 0, rows, rowBytes);
  EXPECT_TRUE(spilled(file, handle));
  EXPECT_EQ(file->recordFinish(file, handle), 0);
  EXPECT_EQ(readBack(file, handle), makeRows(37, rows, rowBytes));
}

TEST_F(RecordFileTest, SpilledRowsComeBackAcrossBlockBoundaries) {
  setRecordMemoryBudget(0);
  const int64_t rowBytes = 24;
  for (int64_t perBlock : {1, 7, 500}) {
    for (int64_t rows : {int64_t{0}, int64_t{1}, perBlock, perBlock + 1, 3 * perBlock + 2}) {
      SCOPED_TRACE("perBlock " + std::to_string(perBlock) + " rows " + std::to_string(rows));
      CfRecordFile* file = newFile();
      CfRecordHandle* handle = openStream(file, rowBytes, perBlock);
      ASSERT_NE(handle, nullptr);
      writeRows(file, handle, 23, 0, rows, rowBytes);
      EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN), rows);
      EXPECT_EQ(spilled(file, handle), rows > 0);
      EXPECT_EQ(file->recordFinish(file, handle), 0);
      EXPECT_EQ(readBack(file, handle), makeRows(23, rows, rowBytes));
      if (rows == 0) continue;
      // Block-aligned fetches give whole blocks and the remainder; any row can start a block.
      for (int64_t first = 0; first < rows; first += perBlock) {
        EXPECT_EQ(file->recordFetch(file, handle, first), std::min(perBlock, rows - first));
      }
      const int64_t middle = rows / 2;
      ASSERT_EQ(file->recordFetch(file, handle, middle), std::min(perBlock, rows - middle));
      const Bytes expected = makeRow(23, middle, rowBytes);
      EXPECT_EQ(memcmp(blockOf(file, handle), expected.data(), rowBytes), 0);
      EXPECT_EQ(file->recordFetch(file, handle, rows), 0);
      EXPECT_EQ(file->recordFetch(file, handle, rows + perBlock + 1), 0);
    }
  }
}

TEST_F(RecordFileTest, StreamSpillsWhenItOutgrowsAFewKilobytes) {
  const int64_t budget = 3000;
  const int64_t rowBytes = 16;
  setRecordMemoryBudget(budget);
  // 3000 bytes hold 187 rows of 16 bytes; at the spill 187 = 187 blocks of 1, 93 of 2 and 1
  // left over, 26 of 7 and 5 left over, or no whole block of 500.
  for (int64_t perBlock : {1, 2, 7, 500}) {
    SCOPED_TRACE("perBlock " + std::to_string(perBlock));
    CfRecordFile* file = newFile();
    CfRecordHandle* handle = openStream(file, rowBytes, perBlock);
    ASSERT_NE(handle, nullptr);
    writeRows(file, handle, 5, 0, 187, rowBytes);
    EXPECT_FALSE(spilled(file, handle));
    EXPECT_LE(recordMemoryInUse() - baseline_, budget);
    writeRows(file, handle, 5, 187, 1000, rowBytes);
    EXPECT_TRUE(spilled(file, handle));
    EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY), 0);
    // Only the block buffer stays charged once the rows are on disk.
    EXPECT_EQ(recordMemoryInUse() - baseline_, perBlock * rowBytes);
    EXPECT_EQ(file->recordFinish(file, handle), 0);
    EXPECT_EQ(readBack(file, handle), makeRows(5, 1000, rowBytes));
    file->recordClose(&files_.back());
  }
}

TEST_F(RecordFileTest, FetchWithoutFinishAndWritesAfterReadingKeepEveryRow) {
  setRecordMemoryBudget(0);
  const int64_t rowBytes = 40;
  CfRecordFile* file = newFile();
  CfRecordHandle* handle = openStream(file, rowBytes, 7);
  writeRows(file, handle, 9, 0, 10, rowBytes);
  // Rows 7 to 9 are still pending in the block buffer: the fetch must see them.
  ASSERT_EQ(file->recordFetch(file, handle, 8), 2);
  const Bytes row8 = makeRow(9, 8, rowBytes);
  EXPECT_EQ(memcmp(blockOf(file, handle), row8.data(), rowBytes), 0);
  writeRows(file, handle, 9, 10, 30, rowBytes);
  EXPECT_EQ(file->recordFinish(file, handle), 0);
  EXPECT_EQ(file->recordFinish(file, handle), 0);
  EXPECT_EQ(readBack(file, handle), makeRows(9, 30, rowBytes));
}

TEST_F(RecordFileTest, StreamsOfOneFileStayApart) {
  for (int64_t budget : {kLargeBudget, int64_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    setRecordMemoryBudget(budget);
    CfRecordFile* file = newFile();
    CfRecordHandle* first = openStream(file, 16, 5);
    CfRecordHandle* second = openStream(file, 56, 3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    for (int64_t i = 0; i < 200; ++i) {
      writeRows(file, first, 1, i, i + 1, 16);
      if (i % 3 == 0) writeRows(file, second, 2, i / 3, i / 3 + 1, 56);
    }
    EXPECT_EQ(queryInt(file, first, CLUSTFIT_RECORD_ROWS_WRITTEN), 200);
    EXPECT_EQ(queryInt(file, second, CLUSTFIT_RECORD_ROWS_WRITTEN), 67);
    EXPECT_EQ(spilled(file, first), budget == 0);
    EXPECT_EQ(spilled(file, second), budget == 0);
    EXPECT_EQ(file->recordFinish(file, first), 0);
    EXPECT_EQ(file->recordFinish(file, second), 0);
    EXPECT_EQ(readBack(file, first), makeRows(1, 200, 16));
    EXPECT_EQ(readBack(file, second), makeRows(2, 67, 56));
  }
}

TEST_F(RecordFileTest, TwoThreadsUseTwoFilesAtOnce) {
  for (int64_t budget : {kLargeBudget, int64_t{2048}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    setRecordMemoryBudget(budget);
    CfRecordFile* files[2] = {newFile(), newFile()};
    Bytes results[2];
    auto work = [&](int t) {
      CfRecordFile* file = files[t];
      CfRecordHandle* handle = openStream(file, 128, 50);
      if (handle == nullptr) return;
      for (int64_t i = 0; i < 3000; ++i) {
        const Bytes row = makeRow(100 + t, i, 128);
        if (file->recordWrite(file, handle, row.data()) != 0) return;
      }
      if (file->recordFinish(file, handle) != 0) return;
      results[t] = readBack(file, handle);
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(results[0], makeRows(100, 3000, 128));
    EXPECT_EQ(results[1], makeRows(101, 3000, 128));
  }
}

TEST_F(RecordFileTest, BudgetIsChargedAndReturnedOnClose) {
  setRecordMemoryBudget(kLargeBudget);
  CfRecordFile* file = newFile();
  CfRecordHandle* memory = openStream(file, 100, 10);
  writeRows(file, memory, 3, 0, 1000, 100);
  const int64_t inMemory = recordMemoryInUse() - baseline_;
  // Geometric growth: at least the rows, at most twice them plus the first block.
  EXPECT_GE(inMemory, 1000 * 100);
  EXPECT_LE(inMemory, 2 * 1000 * 100 + 4096);
  setRecordMemoryBudget(0);
  CfRecordHandle* disk = openStream(file, 100, 10);
  writeRows(file, disk, 4, 0, 1000, 100);
  EXPECT_EQ(recordMemoryInUse() - baseline_, inMemory + 10 * 100);
  file->recordClose(&file);
  EXPECT_EQ(file, nullptr);
  files_.back() = nullptr;
  EXPECT_EQ(recordMemoryInUse(), baseline_);
}

TEST_F(RecordFileTest, DefaultBudgetIsHalfThePhysicalMemory) {
  setRecordMemoryBudget(12345);
  EXPECT_EQ(recordMemoryBudget(), 12345);
  setRecordMemoryBudget(-1);
  const int64_t pages = sysconf(_SC_PHYS_PAGES);
  const int64_t pageSize = sysconf(_SC_PAGE_SIZE);
  ASSERT_GT(pages, 0);
  EXPECT_EQ(recordMemoryBudget(), pages / 2 * pageSize);
}

TEST_F(RecordFileTest, InvalidArgumentsGiveNoneOrHostCodes) {
  CfRecordFile* file = newFile();
  CfRecordFile* otherFile = newFile();
  for (int64_t rowBytes : {int64_t{0}, int64_t{-8}, INT64_MAX}) {
    EXPECT_EQ(openStream(file, rowBytes, 10), nullptr) << rowBytes;
  }
  EXPECT_EQ(openStream(file, 1 << 20, INT64_MAX / 2), nullptr);
  EXPECT_EQ(file->recordOpen(file, nullptr), nullptr);
  CfRecordHandle* handle = openStream(file, 8, 0);  // rows per block below 1 counts as 1
  ASSERT_NE(handle, nullptr);
  const double value = 2.5;
  int64_t out = 0;
  EXPECT_EQ(file->recordWrite(file, handle, nullptr), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(file->recordWrite(file, nullptr, &value), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(otherFile->recordWrite(otherFile, handle, &value), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(file->recordQuery(file, handle, 4, &out, 0), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(file->recordQuery(file, handle, CLUSTFIT_RECORD_ROW_BYTES, nullptr, 0),
            CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(file->recordFetch(file, handle, -1), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(otherFile->recordFetch(otherFile, handle, 0), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(file->recordFinish(file, nullptr), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN), 0);
  CfRecordFile* none = nullptr;
  file->recordClose(&none);
  file->recordClose(nullptr);
}

// A file size limit makes the scratch file refuse to grow (EFBIG, SIGXFSZ ignored): the
// write that needs the disk fails with a host code and appends nothing; once the limit is
// lifted the stream goes on and keeps every row.
TEST_F(RecordFileTest, DiskFullFailsTheWriteAndLosesNothing) {
  setRecordMemoryBudget(0);
  const int64_t rowBytes = 128;
  const int64_t perBlock = 7;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 4 * perBlock * rowBytes + 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  CfRecordFile* file = newFile();
  CfRecordHandle* handle = openStream(file, rowBytes, perBlock);
  int32_t status = 0;
  int64_t accepted = 0;
  for (; accepted < 100; ++accepted) {
    const Bytes row = makeRow(77, accepted, rowBytes);
    status = file->recordWrite(file, handle, row.data());
    if (status != 0) break;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);

  EXPECT_EQ(status, CLUSTFIT_HOST_NO_MEMORY);
  // Four blocks fit under the limit; the fifth flush fails when row 35 arrives.
  EXPECT_EQ(accepted, 5 * perBlock);
  EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN), accepted);
  writeRows(file, handle, 77, accepted, 60, rowBytes);
  EXPECT_EQ(file->recordFinish(file, handle), 0);
  EXPECT_EQ(readBack(file, handle), makeRows(77, 60, rowBytes));
}

// Without a free descriptor no scratch file can be made: the write that would spill fails
// with no memory and the stream keeps its in-memory rows.
TEST_F(RecordFileTest, NoScratchFileKeepsTheStreamInMemory) {
  setRecordMemoryBudget(kLargeBudget);
  const int64_t rowBytes = 32;
  CfRecordFile* file = newFile();
  CfRecordHandle* handle = openStream(file, rowBytes, 10);
  writeRows(file, handle, 8, 0, 128, rowBytes);  // exactly fills the first 4096-byte block
  setRecordMemoryBudget(0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Occupy every descriptor below a lowered limit so that mkstemp finds none.
  rlimit limited = saved;
  limited.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  const Bytes row = makeRow(8, 128, rowBytes);
  const int32_t status = file->recordWrite(file, handle, row.data());
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(status, CLUSTFIT_HOST_NO_MEMORY);
  EXPECT_FALSE(spilled(file, handle));
  EXPECT_EQ(queryInt(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN), 128);
  writeRows(file, handle, 8, 128, 300, rowBytes);
  EXPECT_TRUE(spilled(file, handle));
  EXPECT_EQ(file->recordFinish(file, handle), 0);
  EXPECT_EQ(readBack(file, handle), makeRows(8, 300, rowBytes));
}

}  // namespace
}  // namespace clustfit::kernel
