// The program's own notes on its input, so that nothing changes the model unseen: every reason
// for which rows were left out (with their number and first lines), fractional frequencies cut
// to whole numbers, and columns read as text although most of their cells are numbers.
#pragma once

#include <string>
#include <vector>

#include "cli/computed_terms.h"
#include "cli/csv_reader.h"
#include "cli/render.h"
#include "cli/request.h"

namespace clustfit::cli {

// Where the data rows' lines are found: the file (or, for tests, the text) and its delimiter.
struct DataLines {
  std::string path;
  std::string text;  // used when `path` is empty
  // Neither path nor text: the rows of an in-memory table, numbered as the lines of the same
  // table written as CSV with a header (row 0 is line 2).
  char delimiter = ',';

  std::vector<int64_t> lines(std::span<const int64_t> rows) const;
};

// The notes (severity 3) for `request` over `table`, in a fixed order: text columns first, then
// one per reason rows were left out, then fractional frequencies. `computed` gives the rows whose
// computed terms could not be computed.
std::vector<JournalMessage> inputNotes(const CsvTable& table,
                                       const FitRequest& request,
                                       const std::vector<ComputedFailures>& computed,
                                       const DataLines& data);

// "lines 3, 8, 11, ..." (at most three; "line 3" for one).
std::string lineList(const std::vector<int64_t>& lines, int64_t total);

}  // namespace clustfit::cli
