// Reading a CSV data file with a header row into columns. Quoting follows RFC 4180 (quoted
// fields may hold delimiters, doubled quotes and line breaks); lines end in LF or CRLF; text is
// UTF-8 and a leading byte-order mark is skipped. Blank, ".", "NA" and "NaN" cells are missing;
// "Inf" and "-Inf" are infinite numbers. A column whose non-missing cells are all numbers is
// numeric, otherwise text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_status.h"

namespace clustfit::cli {

struct CsvOptions {
  // Field separator; must not be a quote, CR or LF.
  char delimiter = ',';
  // Threads that read the data rows (the program's resolved count); 0 for the processors the
  // host offers.
  int32_t threads = 0;
  // The data rows are split among the threads only into stretches of at least this many bytes.
  int64_t minChunkBytes = 1 << 20;
  // Reads the chunks of a split reading one after another on the calling thread: the same split
  // and assembly without starting threads (checks of the split that run on many inputs).
  bool serialChunks = false;
};

enum class ColumnType : int32_t { kNumeric = 0, kText = 1 };

// One column of the file. Exactly one of `numbers` (numeric) or `textIds` (text) holds one
// entry per data row.
struct CsvColumn {
  std::string name;  // header cell, surrounding blanks removed
  ColumnType type = ColumnType::kNumeric;
  // Numeric columns: the value of each row; missing cells hold missingValue().
  std::vector<double> numbers;
  // Numeric columns whose values live in memory the caller owns (arrays read in place): one
  // value per row, used instead of `numbers`; it must outlive every reader of the column.
  std::span<const double> borrowed;
  // Text columns: index into `dictionary` per row, -1 for a missing cell.
  std::vector<int32_t> textIds;
  // Text columns: the distinct texts as written (quotes removed), each once, unordered.
  std::vector<std::string> dictionary;

  bool isNumeric() const { return type == ColumnType::kNumeric; }
  // Numeric columns: the value of each row, borrowed or owned. Readers go through this.
  std::span<const double> values() const { return borrowed.empty() ? numbers : borrowed; }
  // True when the cell of `row` is missing.
  bool isMissingAt(int64_t row) const;
  // The cell of `row` as text: the text as written, the shortest round-trip form of a number,
  // or empty when missing.
  std::string cellText(int64_t row) const;
};

// A whole data file in columnar form. Rows keep the file's order.
struct CsvTable {
  std::string source;  // file name used in messages
  int64_t rowCount = 0;
  std::vector<CsvColumn> columns;

  // Index of the column named exactly `name`, or -1.
  int32_t findColumn(std::string_view name) const;
};

// The cells of rows [firstRow, endRow) will not be read again: the whole pages that the numeric
// columns' own storage holds for those rows alone go back to the system and read as zeros
// afterwards. Borrowed numbers and text columns are left alone.
void discardNumericRows(CsvTable* table, int64_t firstRow, int64_t endRow);

// Reads `path`. On failure the message names the file and the line ("data.csv:17: row has 5
// fields, header has 6") and `out` is left empty.
InputStatus readCsvFile(const std::string& path, const CsvOptions& options, CsvTable* out);

// Parses CSV text held in memory; `source` names it in messages.
InputStatus parseCsvText(std::string_view text,
                         std::string_view source,
                         const CsvOptions& options,
                         CsvTable* out);

// The number of a cell's text (surrounding blanks allowed, a leading '+' accepted), or false
// when the text is not a finite decimal number. "inf", "nan" and hexadecimal forms are texts.
bool parseNumberCell(std::string_view text, double* value);

// True for a missing-value cell: blank, ".", "NA" or "NaN" in any case (surrounding blanks
// allowed).
bool isMissingCell(std::string_view text);

// An infinite cell: "inf" or "infinity" in any case with an optional sign. Such a cell keeps its
// column numeric; the fit cannot use its row.
bool parseInfinityCell(std::string_view text, double* value);

// The line of the file on which each of `rows` (ascending data-row indexes, 0 the first row
// after the header) starts, 0 for a row past the end. Lines count from 1; blank lines and line
// breaks inside quoted fields count too. For messages only: it reads the text again (from a
// file, only as far as the last of the rows).
std::vector<int64_t> rowLinesInText(std::string_view text,
                                    char delimiter,
                                    std::span<const int64_t> rows);
std::vector<int64_t> rowLinesInFile(const std::string& path,
                                    char delimiter,
                                    std::span<const int64_t> rows);

}  // namespace clustfit::cli
