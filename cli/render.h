// Printing and exporting a run's results: the tables (in print order) and the journal's
// messages, as aligned text, as one JSON object, or as one CSV file per table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/input_status.h"
#include "hostkernel/table_extension.h"

namespace clustfit::cli {

// A column type of the program's own tables: integer cells 0 and 1 that JSON exports as false and
// true ("type": "boolean") and CSV as "false" and "true". Text output leaves such columns out.
inline constexpr int32_t kBooleanColumn = 100;

// The severities of journal entries as the program labels them.
inline constexpr int32_t kSeverityWarning = 2;
inline constexpr int32_t kSeverityNote = 3;
inline constexpr int32_t kSeverityError = 4;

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

// The title a table has in text output: its own, or for tables the engine leaves untitled one
// made from the name; the estimate tables name their standard errors in the title.
std::string textTitle(const kernel::TableContents& table);

// A table as text: title, blank line, column headings (the labels, shortened for the estimate
// tables: "Std Err", "95% Lower"), rows, footnotes. Text cells align left and numbers right;
// the doubles of a column share one notation and number of decimals with about 7 significant
// digits (each row of a "Value" column on its own), p-values "<.0001" below 1e-4, missing values
// ".". Control characters in texts are escaped and texts past 60 characters shortened with
// "...". Table "NObs" shows only its "Label" and "N" columns (the others repeat its rows'
// values for exports).
std::string renderTableText(const kernel::TableContents& table);

// Every table, each followed by a blank line, then one line per message with its severity
// label (a message repeated back to back once, with its count).
std::string renderText(const RunOutput& output);

// The messages of severity `least` and above, one line each with its severity label; a message
// repeated back to back (the same code) is printed once with its count, the last one shown.
std::string renderMessagesText(const std::vector<JournalMessage>& messages, int32_t least);

// One JSON object: {"status", "worstSeverity", "messages": [{"severity", "code", "symbol",
// "text"}], "tables": [{"name", "title", "columns": [{"name", "label", "type"}], "rows":
// [{column name: value}], "footnotes"}]}. Numbers in shortest round-trip form; missing values
// and empty cells are null; column types are "integer", "double", "text" or "boolean". A text
// column may hold number cells (the "Value" of a description table); they stay numbers.
std::string renderJson(const RunOutput& output);

// A table as CSV: a header row of column names, then the rows; numbers in shortest round-trip
// form, missing values and empty cells empty, text quoted when it holds a comma, a quote or a
// line break (quotes doubled). Lines end in LF.
std::string renderTableCsv(const kernel::TableContents& table);

// The messages as CSV: "Severity,Code,Symbol,Text", one row per message in journal order.
std::string renderMessagesCsv(const std::vector<JournalMessage>& messages);

// Writes <directory>/<table name>.csv for every table and <directory>/messages.csv, creating
// the directory when needed.
InputStatus writeCsvTables(const RunOutput& output, const std::string& directory);

}  // namespace clustfit::cli
