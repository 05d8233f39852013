// Text, JSON and CSV renderings of a run's tables and messages.
#include "cli/render.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

using kernel::CellKind;
using kernel::TableCell;
using kernel::TableContents;

// Columns shown in text output.
std::vector<size_t> printedColumns(const TableContents& table) {
  std::vector<size_t> shown;
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const std::string& name = table.columns[c].name;
    if (table.name == "NObs" && name != "Label" && name != "N") continue;
    shown.push_back(c);
  }
  return shown;
}

std::string textCell(const TableCell& cell, bool pValue) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return std::string();
    case CellKind::kInteger:
      return std::to_string(cell.integer);
    case CellKind::kDouble:
      if (isMissing(cell.number)) return ".";
      return pValue ? pValueText(cell.number) : significantText(cell.number, 7);
    case CellKind::kText:
      return cell.text;
  }
  return std::string();
}

void appendPadded(std::string* line, const std::string& text, int64_t width, bool right) {
  const int64_t pad = std::max<int64_t>(0, width - displayWidth(text));
  if (right) line->append(static_cast<size_t>(pad), ' ');
  line->append(text);
  if (!right) line->append(static_cast<size_t>(pad), ' ');
}

void appendLine(std::string* out, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out->append(line);
  out->push_back('\n');
}

nlohmann::ordered_json jsonCell(const TableCell& cell) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return nullptr;
    case CellKind::kInteger:
      return cell.integer;
    case CellKind::kDouble:
      if (isMissing(cell.number)) return nullptr;
      return cell.number;
    case CellKind::kText:
      return cell.text;
  }
  return nullptr;
}

const char* typeName(int32_t type) {
  switch (type) {
    case CLUSTFIT_COLUMN_INTEGER:
      return "integer";
    case CLUSTFIT_COLUMN_DOUBLE:
      return "double";
    default:
      return "text";
  }
}

std::string csvCell(const TableCell& cell) {
  switch (cell.kind) {
    case CellKind::kEmpty:
      return std::string();
    case CellKind::kInteger:
      return std::to_string(cell.integer);
    case CellKind::kDouble:
      return isMissing(cell.number) ? std::string() : shortestNumberText(cell.number);
    case CellKind::kText:
      break;
  }
  if (cell.text.find_first_of(",\"\r\n") == std::string::npos) return cell.text;
  std::string quoted = "\"";
  for (const char c : cell.text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

void appendCsvRow(std::string* out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(cells[i]);
  }
  out->push_back('\n');
}

}  // namespace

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

bool isPValueColumn(const std::string& name) { return name.rfind("Prob", 0) == 0; }

std::string renderTableText(const TableContents& table) {
  const std::vector<size_t> shown = printedColumns(table);
  std::vector<std::vector<std::string>> cells(table.rows.size());
  std::vector<int64_t> widths(shown.size(), 0);
  std::vector<bool> right(shown.size(), false);
  bool anyLabel = false;
  for (size_t k = 0; k < shown.size(); ++k) {
    const kernel::TableColumn& column = table.columns[shown[k]];
    right[k] = column.type != CLUSTFIT_COLUMN_TEXT;
    widths[k] = displayWidth(column.label);
    anyLabel |= !column.label.empty();
    const bool pValue = isPValueColumn(column.name);
    for (size_t r = 0; r < table.rows.size(); ++r) {
      cells[r].push_back(textCell(table.rows[r][shown[k]], pValue));
      widths[k] = std::max(widths[k], displayWidth(cells[r].back()));
    }
  }

  std::string out;
  if (!table.title.empty()) {
    appendLine(&out, table.title);
    out.push_back('\n');
  }
  const std::string gap = "  ";
  if (anyLabel) {
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (k > 0) line += gap;
      appendPadded(&line, table.columns[shown[k]].label, widths[k], right[k]);
    }
    appendLine(&out, line);
  }
  for (const auto& row : cells) {
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (k > 0) line += gap;
      appendPadded(&line, row[k], widths[k], right[k]);
    }
    appendLine(&out, line);
  }
  if (!table.footnotes.empty()) {
    out.push_back('\n');
    for (const std::string& note : table.footnotes) appendLine(&out, note);
  }
  return out;
}

std::string renderText(const RunOutput& output) {
  std::string out;
  for (const TableContents& table : output.tables) {
    out += renderTableText(table);
    out.push_back('\n');
  }
  // A message repeated back to back (a warning of every iteration) is printed once with its
  // count; JSON keeps every message.
  const std::vector<JournalMessage>& messages = output.messages;
  for (size_t i = 0; i < messages.size();) {
    size_t repeats = 1;
    while (i + repeats < messages.size() && messages[i + repeats].severity == messages[i].severity &&
           messages[i + repeats].text == messages[i].text) {
      ++repeats;
    }
    out += severityLabel(messages[i].severity);
    out += messages[i].text;
    if (repeats > 1) out += " (" + std::to_string(repeats) + " times)";
    out.push_back('\n');
    i += repeats;
  }
  return out;
}

std::string renderJson(const RunOutput& output) {
  using Json = nlohmann::ordered_json;
  Json root;
  root["status"] = output.status;
  root["worstSeverity"] = output.worstSeverity;
  Json messages = Json::array();
  for (const JournalMessage& message : output.messages) {
    Json entry;
    entry["severity"] = message.severity;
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
    entry["title"] = table.title;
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
        object[table.columns[c].name] = jsonCell(row[c]);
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
    cells.push_back(csvCell(TableCell{CellKind::kText, 0, 0, column.name}));
  }
  appendCsvRow(&out, cells);
  for (const auto& row : table.rows) {
    cells.clear();
    for (const TableCell& cell : row) cells.push_back(csvCell(cell));
    appendCsvRow(&out, cells);
  }
  return out;
}

InputStatus writeCsvTables(const RunOutput& output, const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error)
    return InputStatus::error("cannot create directory " + directory + ": " + error.message());
  for (const TableContents& table : output.tables) {
    if (table.name.empty() || table.name.find_first_of("/\\") != std::string::npos ||
        table.name == "." || table.name == "..") {
      return InputStatus::error("table name '" + table.name + "' cannot name a file");
    }
    const std::filesystem::path path = std::filesystem::path(directory) / (table.name + ".csv");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << renderTableCsv(table);
    file.close();
    if (!file) return InputStatus::error("cannot write " + path.string());
  }
  return InputStatus();
}

}  // namespace clustfit::cli
