// Printing and exporting a run's results: the tables (in print order) and the journal's
// messages, as aligned text, as one JSON object, or as one CSV file per table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/input_status.h"
#include "hostkernel/table_extension.h"

namespace clustfit::cli {

// One journal entry as the program collected it.
struct JournalMessage {
  int32_t severity = 0;  // 4 error, 3 note, 2 warning
  int64_t code = 0;      // message code (an int32 status; exported as its unsigned 32-bit value)
  std::string symbol;    // "CLUSTMSG_..." or empty
  std::string text;      // formatted text, UTF-8
};

struct RunOutput {
  int32_t status = 0;                         // the program's exit status
  int32_t worstSeverity = 0;                  // worst severity reported by the engine
  std::vector<kernel::TableContents> tables;  // in print order
  std::vector<JournalMessage> messages;       // in journal order
};

// "ERROR: " for severity 4, "NOTE: " for 3, "WARNING: " for 2, empty otherwise.
std::string severityLabel(int32_t severity);

// True for a column printed as a p-value: its name starts with "Prob" (ProbZ, ProbChiSq).
bool isPValueColumn(const std::string& name);

// A table as text: title, blank line, column labels, rows, footnotes. Text cells align left and
// numbers right; doubles show about 7 significant digits, p-values "<.0001" below 1e-4, missing
// values ".". Table "NObs" shows only its "Label" and "N" columns (the others repeat its rows'
// values for exports).
std::string renderTableText(const kernel::TableContents& table);

// Every table, each followed by a blank line, then one line per message with its severity
// label.
std::string renderText(const RunOutput& output);

// One JSON object: {"status", "worstSeverity", "messages": [{"severity", "code", "symbol",
// "text"}], "tables": [{"name", "title", "columns": [{"name", "label", "type"}], "rows":
// [{column name: value}], "footnotes"}]}. Numbers in shortest round-trip form; missing values
// and empty cells are null; column types are "integer", "double" or "text".
std::string renderJson(const RunOutput& output);

// A table as CSV: a header row of column names, then the rows; numbers in shortest round-trip
// form, missing values and empty cells empty, text quoted when it holds a comma, a quote or a
// line break (quotes doubled). Lines end in LF.
std::string renderTableCsv(const kernel::TableContents& table);

// Writes <directory>/<table name>.csv for every table, creating the directory when needed.
InputStatus writeCsvTables(const RunOutput& output, const std::string& directory);

}  // namespace clustfit::cli
