// Pair design files: read as CSV with a header, then checked row by row; every message names
// the file, and the line or the pair of positions it is about.
#include "cli/pair_design_file.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "cli/csv_reader.h"

namespace clustfit::cli {
namespace {

// Takes a user's pair design from text to numeric blocks in three steps that build on each other.
// parsePairDesignText checks the header and the design cells and fills a PairDesignFile, with
// subjects and positions still as text. pairDesignPositions then settles the list of position
// labels from those rows, and resolvePairBlock turns the rows of one block into indexes of that
// list. The list must therefore exist before a block is resolved. Each step stops at the first
// fault and returns it as the status, so output is only complete when the status is ok.
InputStatus fileError(std::string_view source, const std::string& message) {
  return InputStatus::error(std::string(source) + ": " + message);
}

std::string lineText(std::string_view source, int64_t line) {
  return std::string(source) + ":" + std::to_string(line);
}

// The label of position `text` among `positions` (exact text, or equal numbers: "2.0" is "2").
int32_t findPosition(const std::vector<std::string>& positions, const std::string& text) {
  double number = 0.0;
  const bool numeric = parseNumberCell(text, &number);
  // The first label that matches wins, by text or by number, so the order of the labels decides
  // between labels of equal value.
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] == text) return static_cast<int32_t>(i);
    double level = 0.0;
    if (numeric && parseNumberCell(positions[i], &level) && level == number) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

std::string pairText(const std::vector<std::string>& positions, int32_t a, int32_t b) {
  return "positions " + positions[static_cast<size_t>(a)] + " and " +
         positions[static_cast<size_t>(b)];
}

}  // namespace

InputStatus parsePairDesignText(std::string_view text,
                                std::string_view source,
                                const std::vector<std::string>& subjectNames,
                                PairDesignFile* out) {
  *out = PairDesignFile{};
  // Kept in the result because the later steps get no separate name and take it from here for
  // their messages.
  out->source = std::string(source);
  CsvTable table;
  CsvOptions options;
  options.threads = 1;
  if (InputStatus status = parseCsvText(text, source, options, &table); !status.ok()) {
    return status;
  }
  const size_t k = subjectNames.size();
  for (size_t v = 0; v < k; ++v) {
    // Names are compared place by place, so the same columns in another order fail. The size test
    // comes first, so a header shorter than the subject list fails here and is not read past its
    // end. With no subject names the loop does not run.
    if (v >= table.columns.size() || table.columns[v].name != subjectNames[v]) {
      std::string names;
      for (const std::string& name : subjectNames) names += (names.empty() ? "" : ",") + name;
      return fileError(source,
                       "the first columns must be the --subject variables (" + names +
                           "), then two position columns and the design columns");
    }
  }
  // The 3 stands for two position columns and one design column. With one subject variable and 3
  // columns, 3 < 4 fails and the message reports 3 - 1 = 2 columns found.
  if (table.columns.size() < k + 3) {
    return fileError(source,
                     "needs two position columns and at least one design column after " +
                         std::string(k > 0 ? "the subject columns" : "the start") + " (" +
                         std::to_string(table.columns.size() - std::min(table.columns.size(), k)) +
                         " columns found)");
  }
  if (table.rowCount == 0) return fileError(source, "no design rows");
  for (size_t c = k + 2; c < table.columns.size(); ++c)
    out->designNames.push_back(table.columns[c].name);
  // Every row number is asked for in order, so the result can be indexed by row: lines[r] is the
  // line of data row r.
  std::vector<int64_t> all(static_cast<size_t>(table.rowCount));
  for (int64_t r = 0; r < table.rowCount; ++r) all[static_cast<size_t>(r)] = r;
  const std::vector<int64_t> lines = rowLinesInText(text, options.delimiter, all);
  // A pass of its own, before any row is built. It goes column by column, so the fault reported is
  // the first one of the leftmost bad column: with bad cells in row 5 of the first design column
  // and row 2 of the second, row 5 is named.
  for (size_t c = k + 2; c < table.columns.size(); ++c) {
    const CsvColumn& column = table.columns[c];
    for (int64_t r = 0; r < table.rowCount; ++r) {
      double value = 0.0;
      const std::string cell = column.cellText(r);
      if (column.isMissingAt(r) || !parseNumberCell(cell, &value)) {
        return InputStatus::error(lineText(source, lines[static_cast<size_t>(r)]) +
                                  ": design column " + column.name +
                                  " needs a finite number, not \"" + cell + "\"");
      }
    }
  }
  out->rows.reserve(static_cast<size_t>(table.rowCount));
  for (int64_t r = 0; r < table.rowCount; ++r) {
    PairDesignRow row;
    row.line = lines[static_cast<size_t>(r)];
    for (size_t v = 0; v < k; ++v) row.subject.push_back(table.columns[v].cellText(r));
    // Positions stay as written, so that findPosition can still match them either as text or as
    // numbers.
    row.first = table.columns[k].cellText(r);
    row.second = table.columns[k + 1].cellText(r);
    // Only empty cells are refused here. Whether the text names a position depends on the --within
    // levels and is checked in pairDesignPositions.
    if (row.first.empty() || row.second.empty()) {
      return InputStatus::error(lineText(source, row.line) + ": a position is missing");
    }
    for (size_t c = k + 2; c < table.columns.size(); ++c) {
      // The numbers are read without a further test, relying on the pass above having refused
      // missing and non-numeric cells.
      row.design.push_back(table.columns[c].values()[static_cast<size_t>(r)]);
    }
    out->rows.push_back(std::move(row));
  }
  return InputStatus();
}

InputStatus readPairDesignFile(const std::string& path,
                               const std::vector<std::string>& subjectNames,
                               PairDesignFile* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return InputStatus::error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return parsePairDesignText(text.str(), path, subjectNames, out);
}

InputStatus pairDesignPositions(const PairDesignFile& file,
                                const std::vector<std::string>& withinLevels,
                                std::vector<std::string>* positions) {
  // The list is filled only after every row has passed, so a failure leaves it empty.
  positions->clear();
  if (!withinLevels.empty()) {
    // This checks one direction only: each cell must be a level, but a level that no row uses
    // passes. With levels 1, 2, 3 and a file holding only the pair 1 and 2, resolvePairBlock is
    // what reports 1 and 3 as missing.
    for (const PairDesignRow& row : file.rows) {
      for (const std::string* cell : {&row.first, &row.second}) {
        if (findPosition(withinLevels, *cell) < 0) {
          return InputStatus::error(lineText(file.source, row.line) + ": position \"" + *cell +
                                    "\" is not a level of the --within variable");
        }
      }
    }
    *positions = withinLevels;
    return InputStatus();
  }
  // Positions past the largest a cluster can hold are refused later, against the data.
  constexpr double kLargestPosition = 100000;
  double largest = 0.0;
  for (const PairDesignRow& row : file.rows) {
    for (const std::string* cell : {&row.first, &row.second}) {
      double value = 0.0;
      // "2.0" passes as 2, while 0 fails the lower bound and 2.5 differs from its floor.
      if (!parseNumberCell(*cell, &value) || value < 1 || value != std::floor(value) ||
          value > kLargestPosition) {
        return InputStatus::error(lineText(file.source, row.line) + ": position \"" + *cell +
                                  "\" must be a whole number from 1 (the row's place in its "
                                  "cluster; give --within to name positions by a variable)");
      }
      largest = std::max(largest, value);
    }
  }
  // Numbers the file skips are filled in: a file naming only 1 and 4 gives four positions, and
  // resolvePairBlock then finds the pairs with 2 and 3 missing.
  for (int32_t p = 1; p <= static_cast<int32_t>(largest); ++p) {
    positions->push_back(std::to_string(p));
  }
  return InputStatus();
}

InputStatus resolvePairBlock(const PairDesignFile& file,
                             const std::vector<int64_t>& rows,
                             const std::vector<std::string>& positions,
                             const std::string& subjectText,
                             std::vector<double>* values) {
  values->clear();
  const std::string where = subjectText.empty() ? "" : " for subject " + subjectText;
  // Maps each ordered pair to the line that gave it, which serves both the test for repeats and
  // the test for missing pairs below.
  std::map<std::pair<int32_t, int32_t>, int64_t> seen;
  for (const int64_t index : rows) {
    const PairDesignRow& row = file.rows[static_cast<size_t>(index)];
    int32_t a = findPosition(positions, row.first);
    int32_t b = findPosition(positions, row.second);
    if (a < 0 || b < 0) {
      return InputStatus::error(lineText(file.source, row.line) + ": position \"" +
                                (a < 0 ? row.first : row.second) +
                                "\" is not a position of the "
                                "clusters");
    }
    // Indexes are compared, not texts, so "2" paired with "2.0" is also caught.
    if (a == b) {
      return InputStatus::error(lineText(file.source, row.line) + ": a pair" + where +
                                " must join two different positions, not " + row.first +
                                " with itself");
    }
    // Ordering the pair makes "2,1" and "1,2" the same key, so giving both counts as a repeat. The
    // design values are kept as given.
    if (a > b) std::swap(a, b);
    // emplace leaves an existing entry alone, so on a repeat at->second is still the line of the
    // first occurrence.
    const auto [at, added] = seen.emplace(std::pair{a, b}, row.line);
    if (!added) {
      return InputStatus::error(lineText(file.source, row.line) + ": " + pairText(positions, a, b) +
                                where + " repeat line " + std::to_string(at->second));
    }
    // Indexes and design values share one flat array of doubles, 2 + q per row. With positions 1,
    // 2, 3, a row for 1 and 3 with q = 2 is stored as 0, 2 and its two values.
    values->push_back(a);
    values->push_back(b);
    values->insert(values->end(), row.design.begin(), row.design.end());
  }
  const auto d = static_cast<int32_t>(positions.size());
  // Walks all d(d-1)/2 pairs, 6 for d = 4, and reports the first one absent. With fewer than two
  // positions there is no pair to miss.
  for (int32_t a = 0; a < d; ++a) {
    for (int32_t b = a + 1; b < d; ++b) {
      if (seen.count({a, b}) == 0) {
        return fileError(file.source,
                         pairText(positions, a, b) + where + " is missing (every " +
                             "pair of positions needs a design row)");
      }
    }
  }
  return InputStatus();
}

}  // namespace clustfit::cli
