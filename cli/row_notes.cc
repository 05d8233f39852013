// Input notes. Line numbers are looked up only for the few rows a note names, by reading the
// file's rows again, since the reader keeps no line per row.
#include "cli/row_notes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <span>

#include "cli/row_exclusions.h"

namespace clustfit::cli {
namespace {

// Limits both the rows inputNotes looks up and the numbers lineList prints. Raising it makes every
// lookup in the file cover more rows.
constexpr size_t kLinesShown = 3;
constexpr int32_t kNoteSeverity = 3;

JournalMessage note(std::string text) {
  JournalMessage message;
  message.severity = kNoteSeverity;
  message.text = std::move(text);
  return message;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string rowsWord(int64_t count) {
  return std::to_string(count) + (count == 1 ? " row" : " rows");
}

// Rows whose text cell does not read as a number, and how many do.
struct TextCensus {
  int64_t numbers = 0;
  int64_t present = 0;
  // Stays -1 when no present cell holds other text, which includes a column with no present cells.
  int64_t firstOther = -1;  // first row holding another text
};

// Parses each dictionary entry once and then counts rows through their text ids, so a text
// repeated in a thousand rows is parsed once but counted a thousand times.
TextCensus censusOf(const CsvColumn& column) {
  std::vector<int8_t> numeric(column.dictionary.size());
  for (size_t i = 0; i < numeric.size(); ++i) {
    double value;
    numeric[i] = parseNumberCell(column.dictionary[i], &value) ? 1 : 0;
  }
  TextCensus census;
  for (size_t row = 0; row < column.textIds.size(); ++row) {
    const int32_t id = column.textIds[row];
    // A negative id marks a cell without text; it counts neither as present nor as a number.
    if (id < 0) continue;
    ++census.present;
    if (numeric[static_cast<size_t>(id)] != 0) {
      ++census.numbers;
    } else if (census.firstOther < 0) {
      census.firstOther = static_cast<int64_t>(row);
    }
  }
  return census;
}

void addTextColumnNotes(const CsvTable& table,
                        const FitRequest& request,
                        const DataLines& data,
                        std::vector<JournalMessage>* notes) {
  std::vector<int32_t> columns = requestColumns(table, request);
  // Sorting brings repeats together, which std::unique needs, so a column with several roles gets
  // one note. The notes then follow the table's column order.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  for (const int32_t index : columns) {
    const CsvColumn& column = table.columns[static_cast<size_t>(index)];
    if (column.isNumeric()) continue;
    const TextCensus census = censusOf(column);
    // Numbers must be a strict majority: 5 of 10 gives no note, 6 of 10 does. The first test also
    // guards the code below, which uses firstOther as an index.
    if (census.firstOther < 0 || 2 * census.numbers <= census.present) continue;
    const int64_t rows[] = {census.firstOther};
    const int64_t line = data.lines(rows)[0];
    notes->push_back(
        note("The column " + quoted(column.name) + " is read as text (a class variable) although " +
             std::to_string(census.numbers) + " of its " + std::to_string(census.present) +
             " cells are numbers: line " + std::to_string(line) + " holds " +
             quoted(column.dictionary[static_cast<size_t>(
                 column.textIds[static_cast<size_t>(census.firstOther)])]) +
             "."));
  }
}

std::string columnName(const CsvTable& table, int32_t column) {
  // An absent column gives an empty string, so a reason can be worded without checking the column
  // first.
  return column >= 0 ? quoted(table.columns[static_cast<size_t>(column)].name) : std::string();
}

// The words of a reason, naming the variables it concerns.
std::string reasonText(RowExclusion reason, const CsvTable& table, const FitRequest& request) {
  const std::string response = columnName(table, request.responseColumn);
  switch (reason) {
    case RowExclusion::kMissing:
      return "missing values";
    case RowExclusion::kInfinite:
      return "infinite values";
    case RowExclusion::kNegativeResponse:
      return "the response " + response + " is negative (a " + request.distributionName +
             " response counts from 0)";
    case RowExclusion::kNonPositiveResponse:
      return "the response " + response + " is not greater than 0 (a " + request.distributionName +
             " response must be positive)";
    case RowExclusion::kNegativeEvents:
      return "events " + response + " negative";
    case RowExclusion::kEventsAboveTrials:
      return "events " + response + " greater than trials " +
             columnName(table, request.trialsColumn);
    case RowExclusion::kNonPositiveTrials:
      return "trials " + columnName(table, request.trialsColumn) + " not greater than 0";
    case RowExclusion::kNonPositiveWeight:
      return "weight " + columnName(table, request.weightColumn) + " not greater than 0";
    case RowExclusion::kFrequencyBelowOne:
      return "frequency " + columnName(table, request.frequencyColumn) + " below 1";
    case RowExclusion::kNone:
      break;
  }
  return std::string();
}

// The columns of the request missing in at least one of `rows`, as a list of names.
std::string missingColumns(const CsvTable& table,
                           const FitRequest& request,
                           const std::vector<int64_t>& rows) {
  std::vector<int32_t> columns = requestColumns(table, request);
  std::string names;
  std::vector<int32_t> named;
  for (const int32_t column : columns) {
    // Repeats are dropped by search and not by sorting, which keeps the names in request order
    // with the response first.
    if (std::find(named.begin(), named.end(), column) != named.end()) continue;
    const CsvColumn& data = table.columns[static_cast<size_t>(column)];
    // One missing cell among the given rows is enough to name the column, so the list covers the
    // group as a whole and not every row in it.
    const bool missing =
        std::any_of(rows.begin(), rows.end(), [&](int64_t row) { return data.isMissingAt(row); });
    if (!missing) continue;
    named.push_back(column);
    names += (names.empty() ? "" : ", ") + data.name;
  }
  return names;
}

struct Excluded {
  std::string reason;
  std::vector<int64_t> rows;
};

}  // namespace

std::vector<int64_t> DataLines::lines(std::span<const int64_t> rows) const {
  if (path.empty() && text.empty()) {
    std::vector<int64_t> numbered;
    for (const int64_t row : rows) numbered.push_back(row + 2);
    return numbered;
  }
  return path.empty() ? rowLinesInText(text, delimiter, rows)
                      : rowLinesInFile(path, delimiter, rows);
}

std::string lineList(const std::vector<int64_t>& lines, int64_t total) {
  std::string list = total == 1 ? "line " : "lines ";
  for (size_t i = 0; i < lines.size() && i < kLinesShown; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(lines[i]);
  }
  if (total > static_cast<int64_t>(kLinesShown)) list += ", ...";
  return list;
}

std::vector<JournalMessage> inputNotes(const CsvTable& table,
                                       const FitRequest& request,
                                       const std::vector<ComputedFailures>& computed,
                                       const DataLines& data) {
  std::vector<JournalMessage> notes;
  addTextColumnNotes(table, request, data, &notes);

  std::vector<RowExclusion> reasons = rowExclusions(table, request);
  // Reasons in a fixed order: the exclusion kinds, each computed term after the missing values.
  std::vector<Excluded> groups(static_cast<size_t>(RowExclusion::kFrequencyBelowOne) + 1);
  std::vector<Excluded> computedGroups;
  // Marks rows already claimed by a computed term, so that each excluded row is counted in one
  // note.
  std::vector<uint8_t> taken(reasons.size(), 0);
  for (const ComputedFailures& failures : computed) {
    Excluded group{failures.name + " cannot be computed", {}};
    for (const int64_t row : failures.rows) {
      const auto at = static_cast<size_t>(row);
      // A computed term can claim only rows that were excluded as missing. When two terms fail in
      // the same row, the first one in `computed` gets it, and the second reports a smaller count.
      if (reasons[at] != RowExclusion::kMissing || taken[at] != 0) continue;
      taken[at] = 1;
      group.rows.push_back(row);
    }
    computedGroups.push_back(std::move(group));
  }
  for (size_t row = 0; row < reasons.size(); ++row) {
    if (reasons[row] == RowExclusion::kNone || taken[row] != 0) continue;
    groups[static_cast<size_t>(reasons[row])].rows.push_back(static_cast<int64_t>(row));
  }
  // Index 0 is kNone and needs no text. The groups are indexed by enum value and sized from
  // kFrequencyBelowOne, so that must stay the last enumerator.
  for (size_t k = 1; k < groups.size(); ++k) {
    groups[k].reason = reasonText(static_cast<RowExclusion>(k), table, request);
  }
  // The column names are appended after the reason texts are set, since the loop above assigns
  // them. Rows claimed by computed terms are already gone, so their columns are not named on
  // account of those rows.
  if (!groups[static_cast<size_t>(RowExclusion::kMissing)].rows.empty()) {
    Excluded& missing = groups[static_cast<size_t>(RowExclusion::kMissing)];
    missing.reason += " (" + missingColumns(table, request, missing.rows) + ")";
  }
  std::vector<Excluded> ordered;
  ordered.push_back(std::move(groups[static_cast<size_t>(RowExclusion::kMissing)]));
  for (Excluded& group : computedGroups) ordered.push_back(std::move(group));
  // Continues in enum order after the missing group, so the order of the enumerators from
  // kInfinite on is also the order of the notes.
  for (size_t k = static_cast<size_t>(RowExclusion::kInfinite); k < groups.size(); ++k) {
    ordered.push_back(std::move(groups[k]));
  }
  for (const Excluded& group : ordered) {
    if (group.rows.empty()) continue;
    const auto total = static_cast<int64_t>(group.rows.size());
    // Only the first rows are passed to the line lookup, which may have to read the file again;
    // the note still states the full count.
    const std::vector<int64_t> first(group.rows.begin(),
                                     group.rows.begin() + std::min<int64_t>(total, kLinesShown));
    notes.push_back(note(rowsWord(total) + " not used: " + group.reason + " (" +
                         lineList(data.lines(first), total) + ")."));
  }

  if (request.frequencyColumn >= 0) {
    const std::span<const double> frequency =
        table.columns[static_cast<size_t>(request.frequencyColumn)].values();
    std::vector<int64_t> fractional;
    for (size_t row = 0; row < reasons.size(); ++row) {
      // Only rows that are used count here: 2.5 is reported because 2 is used, while 0.5 is
      // already excluded as below one.
      if (reasons[row] == RowExclusion::kNone && frequency[row] != std::floor(frequency[row])) {
        fractional.push_back(static_cast<int64_t>(row));
      }
    }
    if (!fractional.empty()) {
      // The total must be taken before the resize, or the note would never report more than three
      // rows.
      const auto total = static_cast<int64_t>(fractional.size());
      fractional.resize(std::min<size_t>(fractional.size(), kLinesShown));
      notes.push_back(note(rowsWord(total) + " with a fractional frequency " +
                           columnName(table, request.frequencyColumn) +
                           ": the whole part is used (" + lineList(data.lines(fractional), total) +
                           ")."));
    }
  }
  return notes;
}

}  // namespace clustfit::cli
