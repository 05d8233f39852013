// Combinations are keyed by a mixed-radix number of the variables' value ids (the first variable
// most significant), so sorting the keys of the usable rows sorts the combinations
// lexicographically by level order. When the keys are few (at most about twice the rows) a table
// indexed by key lists them in order; otherwise only the distinct keys are sorted.
#include "cli/repeated_levels.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Per row: the level, levelCount + k for the k-th distinct value outside the levels, or -1.
std::vector<int64_t> valueIds(const CsvColumn& column, const ClassLevels& levels, int64_t* radix) {
  const size_t rows = levels.rowLevels.size();
  std::vector<int64_t> ids(rows);
  std::unordered_map<double, int64_t> extraNumbers;
  std::unordered_map<int32_t, int64_t> extraTexts;
  int64_t next = levels.levelCount();
  for (size_t row = 0; row < rows; ++row) {
    const int32_t level = levels.rowLevels[row];
    if (level >= 0 || level == kMissingLevel) {
      ids[row] = level;
      continue;
    }
    if (column.isNumeric()) {
      const double value = column.values()[row] == 0 ? 0.0 : column.values()[row];
      const auto [entry, added] = extraNumbers.emplace(value, next);
      if (added) ++next;
      ids[row] = entry->second;
    } else {
      const auto [entry, added] = extraTexts.emplace(column.textIds[row], next);
      if (added) ++next;
      ids[row] = entry->second;
    }
  }
  *radix = std::max<int64_t>(next, 1);
  return ids;
}

}  // namespace

RepeatedLevels everyLevelOf(const CsvColumn& column, const ClassLevels& levels) {
  RepeatedLevels result;
  result.variableCount = 1;
  int64_t radix = 0;
  const std::vector<int64_t> ids = valueIds(column, levels, &radix);
  const int32_t count = levels.levelCount();
  int64_t combinations = count;
  result.rowLevels.resize(ids.size());
  for (size_t row = 0; row < ids.size(); ++row) {
    result.rowLevels[row] = static_cast<int32_t>(ids[row]);
    combinations = std::max(combinations, ids[row] + 1);
  }
  result.levelCount = static_cast<int32_t>(combinations);
  result.usableLevelCount = count;
  result.combinations.resize(static_cast<size_t>(combinations));
  for (int64_t c = 0; c < combinations; ++c) {
    result.combinations[static_cast<size_t>(c)] =
        c < count ? static_cast<int32_t>(c) : kUnknownLevel;
  }
  return result;
}

InputStatus buildRepeatedLevels(const CsvTable& table,
                                std::span<const int32_t> columns,
                                std::span<const ClassLevels* const> levels,
                                std::span<const uint8_t> usable,
                                RepeatedLevels* out) {
  RepeatedLevels result;
  const size_t k = columns.size();
  result.variableCount = static_cast<int32_t>(k);
  const auto rows = static_cast<size_t>(table.rowCount);
  // One variable whose every value is one of its levels (or missing): the combinations are its
  // levels, all seen in usable rows as the levels come from them, so the rows keep their levels.
  if (k == 1 && std::none_of(levels[0]->rowLevels.begin(),
                             levels[0]->rowLevels.end(),
                             [](int32_t level) { return level == kUnknownLevel; })) {
    const int32_t count = levels[0]->levelCount();
    result.levelCount = count;
    result.usableLevelCount = count;
    result.rowLevels = levels[0]->rowLevels;
    result.combinations.resize(static_cast<size_t>(count));
    for (int32_t level = 0; level < count; ++level) result.combinations[level] = level;
    *out = std::move(result);
    return InputStatus();
  }
  std::vector<std::vector<int64_t>> ids(k);
  std::vector<uint64_t> radix(k);
  uint64_t product = 1;
  for (size_t v = 0; v < k; ++v) {
    int64_t r;
    ids[v] = valueIds(table.columns[static_cast<size_t>(columns[v])], *levels[v], &r);
    radix[v] = static_cast<uint64_t>(r);
    if (product > std::numeric_limits<uint64_t>::max() / radix[v]) {
      return InputStatus::error("too many level combinations");
    }
    product *= radix[v];
  }
  constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> keys(rows, kNoKey);
  for (size_t row = 0; row < rows; ++row) {
    uint64_t key = 0;
    bool present = true;
    for (size_t v = 0; v < k && present; ++v) {
      present = ids[v][row] >= 0;
      key = key * radix[v] + static_cast<uint64_t>(present ? ids[v][row] : 0);
    }
    if (present) keys[row] = key;
  }

  // The usable combinations in key order (that is level order), then the others in order of
  // first appearance.
  std::vector<uint64_t> ordered;
  result.rowLevels.assign(rows, -1);
  if (product <= 2 * static_cast<uint64_t>(rows) + 4096 &&
      product <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    // Few enough keys for a table indexed by key.
    std::vector<int32_t> levelOf(static_cast<size_t>(product), -1);
    for (size_t row = 0; row < rows; ++row) {
      if (keys[row] != kNoKey && (usable.empty() || usable[row] != 0)) levelOf[keys[row]] = 0;
    }
    for (uint64_t key = 0; key < product; ++key) {
      if (levelOf[key] < 0) continue;
      levelOf[key] = static_cast<int32_t>(ordered.size());
      ordered.push_back(key);
    }
    result.usableLevelCount = static_cast<int32_t>(ordered.size());
    for (size_t row = 0; row < rows; ++row) {
      if (keys[row] == kNoKey) continue;
      int32_t& level = levelOf[keys[row]];
      if (level < 0) {
        level = static_cast<int32_t>(ordered.size());
        ordered.push_back(keys[row]);
      }
      result.rowLevels[row] = level;
    }
  } else {
    // Runs of equal keys (rows sorted by subject) are entered once before the sort.
    for (size_t row = 0; row < rows; ++row) {
      if (keys[row] == kNoKey || !(usable.empty() || usable[row] != 0)) continue;
      if (ordered.empty() || ordered.back() != keys[row]) ordered.push_back(keys[row]);
    }
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    result.usableLevelCount = static_cast<int32_t>(ordered.size());
    std::unordered_map<uint64_t, int32_t> levelOf;
    levelOf.reserve(ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) {
      levelOf.emplace(ordered[i], static_cast<int32_t>(i));
    }
    for (size_t row = 0; row < rows; ++row) {
      if (keys[row] == kNoKey) continue;
      auto found = levelOf.find(keys[row]);
      if (found == levelOf.end()) {
        if (ordered.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
          return InputStatus::error("too many level combinations");
        }
        found = levelOf.emplace(keys[row], static_cast<int32_t>(ordered.size())).first;
        ordered.push_back(keys[row]);
      }
      result.rowLevels[row] = found->second;
    }
  }
  result.levelCount = static_cast<int32_t>(ordered.size());

  result.combinations.resize(ordered.size() * k);
  for (size_t c = 0; c < ordered.size(); ++c) {
    uint64_t key = ordered[c];
    for (size_t v = k; v-- > 0;) {
      const auto id = static_cast<int64_t>(key % radix[v]);
      key /= radix[v];
      result.combinations[c * k + v] =
          id < levels[v]->levelCount() ? static_cast<int32_t>(id) : kUnknownLevel;
    }
  }
  *out = std::move(result);
  return InputStatus();
}

}  // namespace clustfit::cli
