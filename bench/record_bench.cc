// Record-file throughput: a million rows of 16 doubles written and read back the way the
// workers read them, with a budget that keeps the stream in memory and with none at all.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "hostkernel/record_extension.h"
#include "include/clustfit/ext_record.h"

namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kColumns = 16;
// 16 doubles of 8 bytes make 128 bytes per row, so a block of 500 rows takes 64,000 bytes.
constexpr int64_t kRowBytes = kColumns * sizeof(double);
constexpr int64_t kRowsPerBlock = 500;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes kRows rows, then reads them back into a row buffer; false when any row is lost.
bool runOnce(CfRecordExtension* extension, const char* label) {
  CfRecordFile* file = extension->createRecordFile(extension, 0);
  const CfRecordParams params{kRowBytes, kRowsPerBlock, 1, {0, 0, 0}};
  // A failed file creation also yields a null handle, so the one check below covers both failures.
  CfRecordHandle* handle = file == nullptr ? nullptr : file->recordOpen(file, &params);
  if (handle == nullptr) return false;
  std::vector<double> row(kColumns);
  double writtenSum = 0.0;

  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < kRows; ++i) {
    // Column 0 holds the row number itself, which is what the two sums compare.
    for (int64_t c = 0; c < kColumns; ++c) row[c] = static_cast<double>(i + c);
    writtenSum += row[0];
    if (file->recordWrite(file, handle, row.data()) != 0) return false;
  }
  int64_t written = 0;
  int64_t inMemory = 0;
  file->recordQuery(file, handle, CLUSTFIT_RECORD_ROWS_WRITTEN, &written, 0);
  file->recordQuery(file, handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY, &inMemory, 0);
  // Finishing is needed only when some rows are no longer in memory; its cost counts as write
  // time.
  if (inMemory < written && file->recordFinish(file, handle) != 0) return false;
  const double writeSeconds = secondsSince(start);

  start = std::chrono::steady_clock::now();
  void* address = nullptr;
  // Asked for once, so the loop relies on each fetch placing its rows at this same address.
  file->recordQuery(file, handle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &address, 0);
  const auto* block = static_cast<const unsigned char*>(address);
  double readSum = 0.0;
  int64_t rowIndex = 0;
  while (true) {
    // In memory, all rows are readable in one pass. Otherwise each fetch starts at rowIndex and
    // returns how many rows are now readable; below 1 ends the loop.
    const int64_t readable =
        inMemory >= written ? written : file->recordFetch(file, handle, rowIndex);
    if (readable < 1) break;
    for (int64_t r = 0; r < readable; ++r) {
      // The offset counts from the start of the block, not the file, so r restarts at 0 after each
      // fetch.
      memcpy(row.data(), block + r * kRowBytes, kRowBytes);
      readSum += row[0];
      ++rowIndex;
    }
    // Without this exit the in-memory case would read the same rows again forever.
    if (inMemory >= written) break;
  }
  const double readSeconds = secondsSince(start);
  file->recordClose(&file);

  printf("%-9s write %12.0f rows/s  read %12.0f rows/s  (%lld rows, %s)\n",
         label,
         kRows / writeSeconds,
         kRows / readSeconds,
         static_cast<long long>(rowIndex),
         inMemory >= written ? "in memory" : "spilled");
  // Exact comparison works because the sums are whole numbers: 0 + ... + 999,999 =
  // 499,999,500,000, far below 2^53.
  return rowIndex == kRows && readSum == writtenSum;
}

}  // namespace

int main() {
  using namespace clustfit::kernel;
  auto* extension = static_cast<CfRecordExtension*>(createRecordExtension());
  if (extension == nullptr) return 1;
  bool ok = true;
  // The rows need 128,000,000 bytes, well within this 1 GiB budget.
  setRecordMemoryBudget(int64_t{1} << 30);
  ok = runOnce(extension, "memory") && ok;
  setRecordMemoryBudget(0);
  // The call stands before "&& ok" so that this run happens even if the first one failed.
  ok = runOnce(extension, "spilled") && ok;
  extension->release(extension);
  if (!ok) fprintf(stderr, "record_bench: rows did not come back\n");
  return ok ? 0 : 1;
}
