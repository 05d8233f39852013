// Class levels of a column: distinct values of the usable rows, sorted, with counts and the level
// of every row.
#include "cli/class_levels.h"

#include <algorithm>
#include <unordered_map>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

bool isUsable(std::span<const uint8_t> usable, size_t row) {
  return usable.empty() || usable[row] != 0;
}

ClassLevels numericLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  ClassLevels levels;
  levels.numeric = true;
  const std::vector<double>& numbers = column.numbers;
  const size_t rows = numbers.size();
  // Distinct values by hashing first: a class column usually has few levels, so sorting every
  // row would cost far more than this.
  std::unordered_map<double, int64_t> distinct;
  double lastValue = 0;
  int64_t* lastCount = nullptr;
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value) || !isUsable(usable, row)) continue;
    // -0 and 0 are one level (the hash map compares with ==).
    if (lastCount != nullptr && value == lastValue) {
      ++*lastCount;
      continue;
    }
    lastCount = &distinct[value];
    ++*lastCount;
    lastValue = value;
  }
  levels.values.reserve(distinct.size());
  for (const auto& entry : distinct) levels.values.push_back(entry.first == 0 ? 0.0 : entry.first);
  std::sort(levels.values.begin(), levels.values.end());

  std::unordered_map<double, int32_t> levelOf;
  levelOf.reserve(levels.values.size());
  levels.counts.resize(levels.values.size());
  levels.texts.reserve(levels.values.size());
  for (size_t level = 0; level < levels.values.size(); ++level) {
    const double value = levels.values[level];
    levelOf.emplace(value, static_cast<int32_t>(level));
    levels.counts[level] = distinct.at(value);
    levels.texts.push_back(shortestNumberText(value));
  }

  levels.rowLevels.resize(rows);
  double cachedValue = 0;
  int32_t cachedLevel = -3;
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value)) {
      levels.rowLevels[row] = kMissingLevel;
      continue;
    }
    if (cachedLevel == -3 || value != cachedValue) {
      const auto found = levelOf.find(value);
      cachedLevel = found == levelOf.end() ? kUnknownLevel : found->second;
      cachedValue = value;
    }
    levels.rowLevels[row] = cachedLevel;
  }
  return levels;
}

ClassLevels textLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  ClassLevels levels;
  const std::vector<int32_t>& ids = column.textIds;
  const size_t rows = ids.size();
  std::vector<int64_t> idCounts(column.dictionary.size(), 0);
  for (size_t row = 0; row < rows; ++row) {
    if (ids[row] >= 0 && isUsable(usable, row)) ++idCounts[static_cast<size_t>(ids[row])];
  }
  std::vector<int32_t> usedIds;
  for (size_t id = 0; id < idCounts.size(); ++id) {
    if (idCounts[id] > 0) usedIds.push_back(static_cast<int32_t>(id));
  }
  // std::string compares as unsigned bytes, which is the level order.
  std::sort(usedIds.begin(), usedIds.end(), [&](int32_t a, int32_t b) {
    return column.dictionary[static_cast<size_t>(a)] < column.dictionary[static_cast<size_t>(b)];
  });
  std::vector<int32_t> levelOfId(column.dictionary.size(), kUnknownLevel);
  for (size_t level = 0; level < usedIds.size(); ++level) {
    const auto id = static_cast<size_t>(usedIds[level]);
    levelOfId[id] = static_cast<int32_t>(level);
    levels.texts.push_back(column.dictionary[id]);
    levels.counts.push_back(idCounts[id]);
  }
  levels.rowLevels.resize(rows);
  for (size_t row = 0; row < rows; ++row) {
    levels.rowLevels[row] = ids[row] < 0 ? kMissingLevel : levelOfId[static_cast<size_t>(ids[row])];
  }
  return levels;
}

}  // namespace

int32_t ClassLevels::findLevel(std::string_view text) const {
  double value;
  if (numeric && parseNumberCell(text, &value)) {
    const auto found = std::lower_bound(values.begin(), values.end(), value);
    if (found != values.end() && *found == value)
      return static_cast<int32_t>(found - values.begin());
    return -1;
  }
  for (size_t level = 0; level < texts.size(); ++level) {
    if (texts[level] == text) return static_cast<int32_t>(level);
  }
  return -1;
}

std::vector<uint8_t> completeRows(const CsvTable& table, std::span<const int32_t> columns) {
  std::vector<uint8_t> complete(static_cast<size_t>(table.rowCount), 1);
  for (const int32_t index : columns) {
    const CsvColumn& column = table.columns[static_cast<size_t>(index)];
    for (size_t row = 0; row < complete.size(); ++row) {
      const bool missing =
          column.isNumeric() ? isMissing(column.numbers[row]) : column.textIds[row] < 0;
      complete[row] &= static_cast<uint8_t>(!missing);
    }
  }
  return complete;
}

ClassLevels buildClassLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  return column.isNumeric() ? numericLevels(column, usable) : textLevels(column, usable);
}

}  // namespace clustfit::cli
