// Levels of a class variable taken from one data column. Levels are sorted: numbers by value,
// texts by byte order. A numeric level's text is the shortest form that reads back as the same
// number ("2", "2.5"); a text level's text is the cell as written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/csv_reader.h"

namespace clustfit::cli {

// Level index of a row whose cell is missing.
inline constexpr int32_t kMissingLevel = -1;
// Level index of a row outside the usable rows whose value is not among the levels.
inline constexpr int32_t kUnknownLevel = -2;

struct ClassLevels {
  bool numeric = false;
  // Level texts in level order.
  std::vector<std::string> texts;
  // Numeric columns: each level's value (same order as `texts`); empty for text columns.
  std::vector<double> values;
  // Number of usable rows at each level.
  std::vector<int64_t> counts;
  // Per row of the file: its level, kMissingLevel for a missing cell, kUnknownLevel for a
  // value that no usable row has. Rows outside the usable set still get their level when
  // their value is one of the levels.
  std::vector<int32_t> rowLevels;

  int32_t levelCount() const { return static_cast<int32_t>(texts.size()); }
  // Level named by `text`: for numeric levels the level of equal value ("2.0" finds "2"),
  // otherwise the level whose text is exactly `text`; -1 when there is none.
  int32_t findLevel(std::string_view text) const;
};

// One byte per row of `table`: 1 when none of the given columns is missing in the row, else 0.
// The usable-row mask starts from this; the caller clears further rows (invalid weights, ...).
std::vector<uint8_t> completeRows(const CsvTable& table, std::span<const int32_t> columns);

// Levels of `column` over the rows marked nonzero in `usable` (one byte per row of the column;
// an empty span means every row is usable).
ClassLevels buildClassLevels(const CsvColumn& column, std::span<const uint8_t> usable);

// Per level: the sum of the floored frequencies (1 without a `frequency` column) of the rows
// marked in `usable` at that level, unbounded.
std::vector<int64_t> usableLevelFrequencies(const ClassLevels& levels,
                                            std::span<const uint8_t> usable,
                                            const CsvColumn* frequency);

// Levels of `column` fixed from outside: `texts` in level order (numbers are matched by value),
// as when the levels were settled over tables of which `column` is one part. Counts are those of
// the rows marked in `usable`; a level those rows lack counts 0, and every row whose value is one
// of the levels gets that level, usable or not. A usable row whose value is none of them gets
// kUnknownLevel, as a row outside the usable rows would.
ClassLevels fixedClassLevels(const CsvColumn& column,
                             std::span<const uint8_t> usable,
                             std::span<const std::string> texts);

}  // namespace clustfit::cli
