// Text, JSON and CSV renderings of a run's tables and messages.
#include "cli/render.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/number_format.h"
#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

using kernel::CellKind;
using kernel::TableCell;
using kernel::TableContents;

// Columns shown in text output.
std::vector<size_t> printedColumns(const TableContents& table) {
  // The result holds indices into table.columns, which also index the cells of a row.
  // renderTableText keeps its headings, widths and cells by position in this list, so position k
  // there stands for column shown[k].
  std::vector<size_t> shown;
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const std::string& name = table.columns[c].name;
    if (table.name == "NObs" && name != "Label" && name != "N") continue;
    // A table with nothing but boolean columns gives an empty list, and its rows then print as
    // blank lines.
    if (table.columns[c].type == kBooleanColumn) continue;
    shown.push_back(c);
  }
  return shown;
}

// Widest text cell or heading in text output; longer texts end in "...".
constexpr int64_t kTextCellWidth = 60;

// The cell's kind decides the form here, not the column's type, so a number held in a text column
// still prints as a number.
std::string textCell(const TableCell& cell) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return std::string();
    case CellKind::kInteger:
      return std::to_string(cell.integer);
    case CellKind::kDouble:
      // Seven significant digits turn 1234567.8 into 1234568 and 12345678 into 1.234568e+07.
      return isMissing(cell.number) ? "." : significantText(cell.number, 7);
    case CellKind::kText:
      return printableText(cell.text, kTextCellWidth);
  }
  return std::string();
}

// The texts of column `c`. Doubles share one notation and decimals down the column so that the
// points line up, except in a "Value" column, whose rows hold different quantities.
std::vector<std::string> columnTexts(const TableContents& table, size_t c) {
  // The result has one text per row in row order on each of the three paths below; renderTableText
  // indexes it by row number.
  const kernel::TableColumn& column = table.columns[c];
  std::vector<std::string> texts;
  texts.reserve(table.rows.size());
  // The name is tested before the type, so a "Prob" column never reaches the shared-decimals path.
  // Its cells that are not doubles, and its missing ones, go through textCell.
  if (isPValueColumn(column.name)) {
    for (const auto& row : table.rows) {
      const TableCell& cell = row[c];
      const bool number = cell.kind == CellKind::kDouble && !isMissing(cell.number);
      texts.push_back(number ? pValueText(cell.number) : textCell(cell));
    }
    return texts;
  }
  if (column.type != CLUSTFIT_COLUMN_DOUBLE || column.name == "Value") {
    for (const auto& row : table.rows) texts.push_back(textCell(row[c]));
    return texts;
  }
  // Missing values are collected too, because the formatted texts are matched to their cells by
  // position alone. For the cells 1.5, empty, missing, two numbers go in and two texts must come
  // back.
  std::vector<double> numbers;
  for (const auto& row : table.rows) {
    if (row[c].kind == CellKind::kDouble) numbers.push_back(row[c].number);
  }
  const std::vector<std::string> formatted = formatNumberColumn(numbers);
  // Moves on only at double cells, the same test that filled `numbers`; if the two tests differed,
  // texts would land in the wrong rows.
  size_t next = 0;
  for (const auto& row : table.rows) {
    texts.push_back(row[c].kind == CellKind::kDouble ? formatted[next++] : textCell(row[c]));
  }
  return texts;
}

// The width is compared with displayWidth rather than the byte count. A text wider than the column
// gets no padding: without the max, the negative difference would become a huge size_t. For "trt"
// in a width of 9, six spaces go after it, or before it when `right` is set.
void appendPadded(std::string* line, const std::string& text, int64_t width, bool right) {
  const int64_t pad = std::max<int64_t>(0, width - displayWidth(text));
  if (right) line->append(static_cast<size_t>(pad), ' ');
  line->append(text);
  if (!right) line->append(static_cast<size_t>(pad), ' ');
}

// Takes the line by value so that it can trim its own copy. The trailing spaces come from the
// padding of left-aligned or blank last cells.
void appendLine(std::string* out, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out->append(line);
  out->push_back('\n');
}

// The column type matters only for integer cells, where it tells a boolean from a count. A missing
// value is a double cell, not an empty one, so it needs its own test to become null.
nlohmann::ordered_json jsonCell(const TableCell& cell, int32_t type) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return nullptr;
    case CellKind::kInteger:
      if (type == kBooleanColumn) return cell.integer != 0;
      return cell.integer;
    case CellKind::kDouble:
      if (isMissing(cell.number)) return nullptr;
      return cell.number;
    case CellKind::kText:
      return cell.text;
  }
  return nullptr;
}

// A type that is not listed is exported as "text".
const char* typeName(int32_t type) {
  switch (type) {
    case CLUSTFIT_COLUMN_INTEGER:
      return "integer";
    case CLUSTFIT_COLUMN_DOUBLE:
      return "double";
    case kBooleanColumn:
      return "boolean";
    default:
      return "text";
  }
}

// The default type lets header names and message fields, which belong to no column, use the same
// quoting. As in jsonCell, the type affects only integer cells.
std::string csvCell(const TableCell& cell, int32_t type = CLUSTFIT_COLUMN_TEXT) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return std::string();
    case CellKind::kInteger:
      if (type == kBooleanColumn) return cell.integer != 0 ? "true" : "false";
      return std::to_string(cell.integer);
    case CellKind::kDouble:
      return isMissing(cell.number) ? std::string() : shortestNumberText(cell.number);
    // Text alone goes on to the quoting below; the other kinds have returned by then.
    case CellKind::kText:
      break;
  }
  // A text with none of these characters goes out unchanged. The text A, B becomes "A, B" in
  // quotes, and a"b becomes "a""b".
  if (cell.text.find_first_of(",\"\r\n") == std::string::npos) return cell.text;
  std::string quoted = "\"";
  for (const char c : cell.text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Joins the cells as they are, so a cell that needs quotes must have been through csvCell before.
void appendCsvRow(std::string* out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(cells[i]);
  }
  out->push_back('\n');
}

}  // namespace

// The labels end in a space because the message text is appended directly. Other severities get no
// prefix, so the message starts the line.
std::string severityLabel(int32_t severity) {
  switch (severity) {
    case 4:
      return "ERROR: ";
    case 3:
      return "NOTE: ";
    case 2:
      return "WARNING: ";
    default:
      return std::string();
  }
}

// A search back from position 0 can match only at the start, which makes this a case-sensitive
// prefix test.
bool isPValueColumn(const std::string& name) { return name.rfind("Prob", 0) == 0; }

std::string textTitle(const TableContents& table) {
  // The estimate tables say in their title which standard errors they hold, so that their
  // columns can have short headings.
  if (table.name == "GEEEmpPEst") {
    // A small-sample correction names itself in the title the program gives the table.
    return table.title.empty() ? "Parameter Estimates (Empirical Standard Errors)" : table.title;
  }
  // This name and the next replace even a title the table brings along, unlike GEEEmpPEst above,
  // whose own title wins.
  if (table.name == "GEEModPEst") return "Parameter Estimates (Model-Based Standard Errors)";
  if (table.name == "MissModelPEst") return "Dropout Model Parameter Estimates";
  // From here on the name only fills in for an empty title, and the bare name is the last resort.
  // renderJson uses this function too, so both outputs show the same title.
  if (!table.title.empty()) return table.title;
  if (table.name == "ParmInfo") return "Parameter Information";
  return table.name;
}

std::string textHeading(const kernel::TableColumn& column) {
  if (column.name == "StdErr") return "Std Err";
  if (column.name == "LowerCL" || column.name == "UpperCL") {
    // "95% Lower Confidence Limit" becomes "95% Lower".
    constexpr std::string_view kSuffix = " Confidence Limit";
    const std::string& label = column.label;
    // The size test comes first because the subtraction in compare would wrap around for a shorter
    // label. It is strict, so a label that is nothing but the suffix is kept whole. "95% Lower
    // Confidence Limit" has 26 characters, the suffix 17, so the first 9 remain.
    if (label.size() > kSuffix.size() &&
        label.compare(label.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      return label.substr(0, label.size() - kSuffix.size());
    }
  }
  return printableText(column.label, kTextCellWidth);
}

// Works in two passes: the cells of a column are formatted and measured first, since the padding
// of the first line already depends on the widest cell of the last row.
std::string renderTableText(const TableContents& table) {
  const std::vector<size_t> shown = printedColumns(table);
  std::vector<std::vector<std::string>> cells(shown.size());
  std::vector<std::string> headings(shown.size());
  std::vector<int64_t> widths(shown.size(), 0);
  std::vector<bool> right(shown.size(), false);
  bool anyHeading = false;
  for (size_t k = 0; k < shown.size(); ++k) {
    const kernel::TableColumn& column = table.columns[shown[k]];
    // Alignment follows the column's type, so numbers in a text column still align left.
    right[k] = column.type != CLUSTFIT_COLUMN_TEXT;
    headings[k] = textHeading(column);
    widths[k] = displayWidth(headings[k]);
    // When no shown column has a heading, as in "NObs", the heading line is left out instead of
    // printing blank.
    anyHeading |= !headings[k].empty();
    cells[k] = columnTexts(table, shown[k]);
    for (const std::string& cell : cells[k]) widths[k] = std::max(widths[k], displayWidth(cell));
  }

  std::string out;
  appendLine(&out, textTitle(table));
  out.push_back('\n');
  const std::string gap = "  ";
  if (anyHeading) {
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (k > 0) line += gap;
      appendPadded(&line, headings[k], widths[k], right[k]);
    }
    appendLine(&out, line);
  }
  for (size_t r = 0; r < table.rows.size(); ++r) {
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (k > 0) line += gap;
      appendPadded(&line, cells[k][r], widths[k], right[k]);
    }
    appendLine(&out, line);
  }
  if (!table.footnotes.empty()) {
    out.push_back('\n');
    for (const std::string& note : table.footnotes) appendLine(&out, note);
  }
  return out;
}

// The threshold 0 also lets through messages of severity 0 and 1, which print without a label.
std::string renderText(const RunOutput& output) {
  std::string out;
  for (const TableContents& table : output.tables) {
    out += renderTableText(table);
    out.push_back('\n');
  }
  out += renderMessagesText(output.messages, 0);
  return out;
}

std::string renderMessagesText(const std::vector<JournalMessage>& all, int32_t least) {
  std::string out;
  // A message repeated back to back (a warning of every iteration, whose numbers change) is
  // printed once with its count, the last one shown; JSON keeps every message.
  std::vector<JournalMessage> messages;
  // Filtering comes before the search for repeats, so a message below `least` does not break a
  // run. The comparison is numeric: with `least` 3, notes (3) and errors (4) stay and warnings (2)
  // drop out.
  for (const JournalMessage& message : all) {
    if (message.severity >= least) messages.push_back(message);
  }
  // Messages with a code match by code, so their texts may differ; with code 0 the text itself
  // must be equal.
  const auto sameKind = [](const JournalMessage& a, const JournalMessage& b) {
    return a.severity == b.severity && (a.code != 0 ? a.code == b.code : a.text == b.text);
  };
  // The step is the length of the run, at least 1. Three equal warnings and an error give i = 0,
  // then 3, then 4.
  for (size_t i = 0; i < messages.size();) {
    size_t repeats = 1;
    bool varied = false;
    while (i + repeats < messages.size() && sameKind(messages[i + repeats], messages[i])) {
      // Compared with the first text of the run, so the texts A, B, A also count as varied.
      varied |= messages[i + repeats].text != messages[i].text;
      ++repeats;
    }
    const JournalMessage& shown = messages[i + repeats - 1];
    out += severityLabel(shown.severity);
    // The limit is the largest possible, so a message is not shortened, but a line break in it is
    // still escaped and the message stays on one line.
    out += printableText(shown.text, std::numeric_limits<int64_t>::max());
    if (repeats > 1) {
      out += " (" + std::to_string(repeats) + " times" + (varied ? ", the last shown)" : ")");
    }
    out.push_back('\n');
    i += repeats;
  }
  return out;
}

// ordered_json writes the keys in the order they are assigned here.
std::string renderJson(const RunOutput& output) {
  using Json = nlohmann::ordered_json;
  Json root;
  root["status"] = output.status;
  root["worstSeverity"] = output.worstSeverity;
  // Starts as an explicit array so that a run without messages exports [] and not null; the
  // tables, columns and rows do the same.
  Json messages = Json::array();
  for (const JournalMessage& message : output.messages) {
    Json entry;
    entry["severity"] = message.severity;
    // Codes are int32 statuses that may be negative; the cast exports 0x877FC805 as 2273298437.
    entry["code"] = static_cast<uint32_t>(message.code);
    entry["symbol"] = message.symbol;
    entry["text"] = message.text;
    messages.push_back(std::move(entry));
  }
  root["messages"] = std::move(messages);
  Json tables = Json::array();
  for (const TableContents& table : output.tables) {
    Json entry;
    entry["name"] = table.name;
    entry["title"] = textTitle(table);
    Json columns = Json::array();
    for (const kernel::TableColumn& column : table.columns) {
      columns.push_back(
          Json{{"name", column.name}, {"label", column.label}, {"type", typeName(column.type)}});
    }
    entry["columns"] = std::move(columns);
    Json rows = Json::array();
    for (const auto& row : table.rows) {
      Json object = Json::object();
      for (size_t c = 0; c < table.columns.size(); ++c) {
        // The column name is the key, so the names within a table must differ, and the row must
        // hold a cell for each column.
        object[table.columns[c].name] = jsonCell(row[c], table.columns[c].type);
      }
      rows.push_back(std::move(object));
    }
    entry["rows"] = std::move(rows);
    entry["footnotes"] = table.footnotes;
    tables.push_back(std::move(entry));
  }
  root["tables"] = std::move(tables);
  // Invalid UTF-8 from a data file must not stop the export.
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string renderTableCsv(const TableContents& table) {
  std::string out;
  std::vector<std::string> cells;
  for (const kernel::TableColumn& column : table.columns) {
    // Wrapped in a text cell so that a column name gets the same quoting as the data.
    cells.push_back(csvCell(TableCell{CellKind::kText, 0, 0, column.name}));
  }
  appendCsvRow(&out, cells);
  for (const auto& row : table.rows) {
    cells.clear();
    for (size_t c = 0; c < row.size(); ++c) cells.push_back(csvCell(row[c], table.columns[c].type));
    appendCsvRow(&out, cells);
  }
  return out;
}

std::string renderMessagesCsv(const std::vector<JournalMessage>& messages) {
  std::string out = "Severity,Code,Symbol,Text\n";
  for (const JournalMessage& message : messages) {
    // Symbol and text may hold commas or line breaks and go through the quoting; severity and code
    // are plain digits and do not need it.
    const auto text = [](const std::string& value) {
      return csvCell(TableCell{CellKind::kText, 0, 0, value});
    };
    appendCsvRow(&out,
                 {std::to_string(message.severity),
                  std::to_string(static_cast<uint32_t>(message.code)),
                  text(message.symbol),
                  text(message.text)});
  }
  return out;
}

// Stops at the first failure and returns its message; the files written before it stay in place.
InputStatus writeCsvTables(const RunOutput& output, const std::string& directory) {
  std::error_code error;
  // A directory that already exists is no error. With the error_code overload, failures of the
  // file system are reported here instead of thrown.
  std::filesystem::create_directories(directory, error);
  if (error)
    return InputStatus::error("cannot create directory " + directory + ": " + error.message());
  for (const TableContents& table : output.tables) {
    // The table name becomes the file name, so an empty one or one that could point to another
    // directory is refused before its file is opened.
    if (table.name.empty() || table.name.find_first_of("/\\") != std::string::npos ||
        table.name == "." || table.name == "..") {
      return InputStatus::error("table name '" + table.name + "' cannot name a file");
    }
    const std::filesystem::path path = std::filesystem::path(directory) / (table.name + ".csv");
    // Binary mode keeps the LF line ends on platforms that would translate them, and an existing
    // file is replaced.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << renderTableCsv(table);
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the test below.
    file.close();
    if (!file) return InputStatus::error("cannot write " + path.string());
  }
  const std::filesystem::path path = std::filesystem::path(directory) / "messages.csv";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << renderMessagesCsv(output.messages);
  file.close();
  if (!file) return InputStatus::error("cannot write " + path.string());
  return InputStatus();
}

}  // namespace clustfit::cli
