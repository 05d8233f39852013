// Levels of a repeated-measures effect (the subject effect, or the within-subject effect) made of
// one or several class variables. Several variables form one crossed effect whose levels are the
// distinct combinations of their values. Combinations seen in usable rows come first, sorted
// lexicographically by the variables' level order; combinations seen only in rows the fit cannot
// use follow in order of first appearance, so that every row with all values present still has a
// cluster (or a position) of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/input_status.h"

namespace clustfit::cli {

struct RepeatedLevels {
  int32_t variableCount = 0;
  int32_t levelCount = 0;        // all combinations
  int32_t usableLevelCount = 0;  // combinations seen in usable rows (the first ones)
  // Per data row: its combination, or -1 when one of the variables is missing.
  std::vector<int32_t> rowLevels;
  // levelCount x variableCount: the level index of each variable in each combination, the first
  // variable first; kUnknownLevel for a value that no usable row has.
  std::vector<int32_t> combinations;
};

// Combinations of `columns`, whose levels over the usable rows are `levels` (same order).
// `usable` has one byte per row. Fails ("too many level combinations") only beyond 2^31 - 1
// combinations.
InputStatus buildRepeatedLevels(const CsvTable& table,
                                std::span<const int32_t> columns,
                                std::span<const ClassLevels* const> levels,
                                std::span<const uint8_t> usable,
                                RepeatedLevels* out);

// The levels of one variable whose levels were fixed from outside (fixedClassLevels): every
// level is a usable combination, whether this table's usable rows have it or not, so that tables
// sharing the levels number their positions alike. Values that are no level follow in order of
// first appearance.
RepeatedLevels everyLevelOf(const CsvColumn& column, const ClassLevels& levels);

}  // namespace clustfit::cli
