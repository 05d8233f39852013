// CSV reader: any bytes either fail with a message or give a table whose columns all hold one
// entry per row; reading the text in one piece and split into many small chunks gives the same
// table; every row is found again on some line. The first byte picks the delimiter. The split
// reading runs its chunks one after another on this thread: starting threads under the
// sanitizers costs far more than the reading, and what the check is about (where the chunks
// begin, how their rows and columns are assembled) is the same; the threads themselves are
// exercised by the unit tests under the thread sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "cli/csv_reader.h"

namespace {

using clustfit::cli::CsvColumn;
using clustfit::cli::CsvOptions;
using clustfit::cli::CsvTable;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameColumn(const CsvColumn& a, const CsvColumn& b, int64_t rows) {
  if (a.name != b.name || a.type != b.type) return false;
  for (int64_t row = 0; row < rows; ++row) {
    if (a.isMissingAt(row) != b.isMissingAt(row)) return false;
    if (a.isNumeric() &&
        !sameBits(a.numbers[static_cast<size_t>(row)], b.numbers[static_cast<size_t>(row)])) {
      return false;
    }
    if (!a.isNumeric() && a.cellText(row) != b.cellText(row)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {',', ';', '\t', ' ', '|'};
  const char delimiter = kDelimiters[data[0] % sizeof kDelimiters];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CsvTable single;
  const bool ok = clustfit::cli::parseCsvText(
                      text, "fuzz.csv", CsvOptions{.delimiter = delimiter, .threads = 1}, &single)
                      .ok();
  CsvTable split;
  const bool splitOk =
      clustfit::cli::parseCsvText(
          text,
          "fuzz.csv",
          CsvOptions{
              .delimiter = delimiter, .threads = 4, .minChunkBytes = 8, .serialChunks = true},
          &split)
          .ok();
  if (ok != splitOk) std::abort();
  if (!ok) return 0;
  if (single.rowCount != split.rowCount || single.columns.size() != split.columns.size()) {
    std::abort();
  }
  for (size_t c = 0; c < single.columns.size(); ++c) {
    const CsvColumn& column = single.columns[c];
    const size_t entries = column.isNumeric() ? column.numbers.size() : column.textIds.size();
    if (static_cast<int64_t>(entries) != single.rowCount) std::abort();
    if (!sameColumn(column, split.columns[c], single.rowCount)) std::abort();
  }
  if (single.rowCount > 0) {
    const int64_t rows[] = {0, single.rowCount - 1};
    for (const int64_t line : clustfit::cli::rowLinesInText(text, delimiter, rows)) {
      if (line < 2) std::abort();
    }
  }
  return 0;
}
