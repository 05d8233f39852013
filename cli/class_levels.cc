// Class levels of a column: distinct values of the usable rows, sorted, with counts and the level
// of every row. Integer values of a range not much wider than the rows are counted in a table
// indexed by value; other numbers go through a hash table of the distinct values, and only those
// are sorted.
#include "cli/class_levels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// An empty span means that every row is usable; otherwise it holds one entry per row.
bool isUsable(std::span<const uint8_t> usable, size_t row) {
  return usable.empty() || usable[row] != 0;
}

// A value's bits with -0 taken as 0, so that the two zeros are one level.
uint64_t valueKey(double value) {
  // -0.0 compares equal to 0, so both zeros pass through here as +0 and get the same bits.
  const double normal = value == 0 ? 0.0 : value;
  uint64_t bits;
  std::memcpy(&bits, &normal, sizeof bits);
  return bits;
}

// Open addressing with linear probing from a value (valueKey) to a slot number; the slots are
// numbered in order of insertion.
class ValueSlots {
 public:
  // Twice the expected number of values, and never fewer than 16 slots, so the expected values fit
  // without a rehash.
  explicit ValueSlots(size_t expected) { rehash(std::max<size_t>(16, 2 * expected)); }

  // The value's slot, or -1.
  int32_t find(double value) const {
    const uint64_t key = valueKey(value);
    // The probe ends at the value or at the first free place. There always is a free place,
    // because insert keeps at least half of the table empty.
    for (size_t at = home(key);; at = (at + 1) & mask_) {
      if (slots_[at] < 0) return -1;
      if (keys_[at] == key) return slots_[at];
    }
  }

  // The value's slot, numbered `size()` when the value is new.
  int32_t insert(double value) {
    // Grows before the table would be more than half full: 128 places hold 64 values, and the next
    // insert doubles them. This has to come before home(), whose result changes with the capacity.
    if (2 * (size_ + 1) > slots_.size()) rehash(2 * slots_.size());
    const uint64_t key = valueKey(value);
    size_t at = home(key);
    for (; slots_[at] >= 0; at = (at + 1) & mask_) {
      if (keys_[at] == key) return slots_[at];
    }
    keys_[at] = key;
    // The number comes from the count of values and not from the place in the table, so it
    // survives a rehash and callers can index their own arrays by it.
    slots_[at] = static_cast<int32_t>(size_++);
    return slots_[at];
  }

  size_t size() const { return size_; }

 private:
  // Multiplicative hashing that keeps the top bits of the product. With 128 places shift_ is 57,
  // which leaves seven bits, 0 to 127.
  size_t home(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ULL) >> shift_; }

  // Rounds the capacity up to a power of two, as the mask and the shift require. In the
  // constructor's call the old table is empty and nothing is moved.
  void rehash(size_t capacity) {
    size_t power = 16;
    while (power < capacity) power *= 2;
    std::vector<uint64_t> keys(power, 0);
    std::vector<int32_t> slots(power, -1);
    // The mask and shift are set before the loop because home() and the probing below must already
    // work for the new table.
    mask_ = power - 1;
    shift_ = 64 - static_cast<int>(std::countr_zero(power));
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] < 0) continue;
      // The old keys are all distinct, so a free place is enough and no keys are compared.
      size_t at = home(keys_[i]);
      while (slots[at] >= 0) at = (at + 1) & mask_;
      keys[at] = keys_[i];
      slots[at] = slots_[i];
    }
    keys_ = std::move(keys);
    slots_ = std::move(slots);
  }

  // Parallel to slots_. A key of 0 is a real one, that of the value 0, so whether a place is free
  // is told by a negative slot and not by the key.
  std::vector<uint64_t> keys_;
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
  int shift_ = 60;
  size_t size_ = 0;
};

// The integer a value is, when it is one within +-2^53.
bool integralValue(double value, int64_t* integer) {
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  // Written as a negated condition so that a NaN is refused too. It has to precede the cast, which
  // is undefined for a value outside int64_t.
  if (!(value > -kExactLimit && value < kExactLimit)) return false;
  const auto truncated = static_cast<int64_t>(value);
  *integer = truncated;
  // The cast drops the fraction, so 2.5 becomes 2 and fails the comparison, while 3.0 comes back
  // unchanged.
  return static_cast<double>(truncated) == value;
}

// Levels of values that are all integers of a range not much wider than the rows: counted in a
// table indexed by value - low, which lists them in order. False when the values are not so.
bool integerLevels(std::span<const double> numbers,
                   std::span<const uint8_t> usable,
                   ClassLevels* levels) {
  const size_t rows = numbers.size();
  int64_t low = 0;
  // Together with low = 0 this makes the span 0 when no row is used, so the tables stay empty and
  // no level is made.
  int64_t high = -1;
  size_t used = 0;
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value) || !isUsable(usable, row)) continue;
    int64_t integer;
    // Leaves before anything is written to `levels`, as does the refusal of a wide range below.
    if (!integralValue(value, &integer)) return false;
    low = used == 0 ? integer : std::min(low, integer);
    high = used == 0 ? integer : std::max(high, integer);
    ++used;
  }
  const auto span = static_cast<uint64_t>(high - low) + 1;
  // Bounds the table's size: 1000 used rows allow up to 6096 consecutive integers. The constant
  // lets a short column with a moderate range use the table too.
  if (used > 0 && span > 2 * static_cast<uint64_t>(used) + 4096) return false;
  const size_t width = used > 0 ? static_cast<size_t>(span) : 0;
  std::vector<int64_t> counts(width, 0);
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value) || !isUsable(usable, row)) continue;
    ++counts[static_cast<size_t>(static_cast<int64_t>(value) - low)];
  }
  // Integers inside the range that no usable row holds keep kUnknownLevel.
  std::vector<int32_t> levelAt(width, kUnknownLevel);
  // Walking the table upwards gives the levels in ascending order. For the values 5, 3, 5 low is 3
  // and the counts are 1, 0, 2, so the levels are 3 and 5 with counts 1 and 2.
  for (size_t at = 0; at < width; ++at) {
    if (counts[at] == 0) continue;
    levelAt[at] = static_cast<int32_t>(levels->values.size());
    levels->values.push_back(static_cast<double>(low + static_cast<int64_t>(at)));
    levels->counts.push_back(counts[at]);
  }
  levels->rowLevels.resize(rows);
  // Rows that are not usable get a level as well. They were not looked at in the first pass, so
  // their values may be fractions or lie outside the range and are tested again before they index
  // the table.
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    int64_t integer;
    if (isMissing(value)) {
      levels->rowLevels[row] = kMissingLevel;
    } else if (used > 0 && integralValue(value, &integer) && integer >= low && integer <= high) {
      levels->rowLevels[row] = levelAt[static_cast<size_t>(integer - low)];
    } else {
      levels->rowLevels[row] = kUnknownLevel;
    }
  }
  return true;
}

// Levels of any numbers: the distinct values gathered in a hash table, then only they sorted.
void hashedLevels(std::span<const double> numbers,
                  std::span<const uint8_t> usable,
                  ClassLevels* levels) {
  const size_t rows = numbers.size();
  ValueSlots slots(64);
  std::vector<double> distinct;
  std::vector<int64_t> slotCounts;
  // Remembers the value of the previous used row, so a run of equal values costs one hash lookup.
  // A slot of -1 means that there is none yet.
  double lastValue = 0;
  int32_t lastSlot = -1;
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value) || !isUsable(usable, row)) continue;
    if (lastSlot < 0 || value != lastValue) {
      lastSlot = slots.insert(value);
      // Slots are numbered in order of insertion, so a slot equal to the present count is a new
      // value; distinct and slotCounts grow in step with it.
      if (static_cast<size_t>(lastSlot) == distinct.size()) {
        // Stored as +0, so the level does not depend on which of the two zeros came first.
        distinct.push_back(value == 0 ? 0.0 : value);
        slotCounts.push_back(0);
      }
      lastValue = value;
    }
    ++slotCounts[static_cast<size_t>(lastSlot)];
  }
  // Slot numbers are sorted instead of the values, so that the counts and the row lookup can still
  // be reached by slot.
  std::vector<int32_t> order(distinct.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return distinct[static_cast<size_t>(a)] < distinct[static_cast<size_t>(b)];
  });
  // The inverse of `order`. If 7.5 came first and 2.5 second, their slots are 0 and 1, the order
  // is 1, 0, and slot 0 becomes level 1.
  std::vector<int32_t> levelOfSlot(distinct.size());
  for (size_t level = 0; level < order.size(); ++level) {
    const auto slot = static_cast<size_t>(order[level]);
    levelOfSlot[slot] = static_cast<int32_t>(level);
    levels->values.push_back(distinct[slot]);
    levels->counts.push_back(slotCounts[slot]);
  }
  levels->rowLevels.resize(rows);
  double cachedValue = 0;
  // -3 marks that nothing is cached yet, so the first row is looked up even when its value equals
  // the initial 0.
  int32_t cachedLevel = -3;
  for (size_t row = 0; row < rows; ++row) {
    const double value = numbers[row];
    if (isMissing(value)) {
      levels->rowLevels[row] = kMissingLevel;
      continue;
    }
    if (cachedLevel == -3 || value != cachedValue) {
      const int32_t slot = slots.find(value);
      // A value that occurs only in rows that are not usable was never inserted and has no level.
      cachedLevel = slot < 0 ? kUnknownLevel : levelOfSlot[static_cast<size_t>(slot)];
      cachedValue = value;
    }
    levels->rowLevels[row] = cachedLevel;
  }
}

ClassLevels numericLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  ClassLevels levels;
  levels.numeric = true;
  if (!integerLevels(column.values(), usable, &levels)) {
    // Starts again from an empty result, since hashedLevels appends to the lists; the assignment
    // also clears the numeric flag, which is set again.
    levels = ClassLevels{};
    levels.numeric = true;
    hashedLevels(column.values(), usable, &levels);
  }
  levels.texts.reserve(levels.values.size());
  for (const double value : levels.values) levels.texts.push_back(shortestNumberText(value));
  return levels;
}

// Counts by dictionary id first, so strings are compared only while sorting the entries in use and
// never per row.
ClassLevels textLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  ClassLevels levels;
  const std::vector<int32_t>& ids = column.textIds;
  const size_t rows = ids.size();
  std::vector<int64_t> idCounts(column.dictionary.size(), 0);
  for (size_t row = 0; row < rows; ++row) {
    if (ids[row] >= 0 && isUsable(usable, row)) ++idCounts[static_cast<size_t>(ids[row])];
  }
  std::vector<int32_t> usedIds;
  // Entries found only in rows that are not usable are left out here and keep kUnknownLevel in
  // levelOfId.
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
  // Numbers are compared by value, so "1.0" finds the level whose text is "1". A text that is no
  // number falls through to the comparison of texts.
  if (numeric && parseNumberCell(text, &value)) {
    // The binary search relies on the values being in ascending order.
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
  // Every row starts as complete and each column can only clear it, so an empty list of columns
  // leaves all rows complete.
  std::vector<uint8_t> complete(static_cast<size_t>(table.rowCount), 1);
  for (const int32_t index : columns) {
    const CsvColumn& column = table.columns[static_cast<size_t>(index)];
    if (column.isNumeric()) {
      const double* numbers = column.values().data();
      for (size_t row = 0; row < complete.size(); ++row) {
        uint64_t bits;
        std::memcpy(&bits, &numbers[row], sizeof bits);
        // Tests the bit pattern: a number is missing when its top 16 bits are all ones, which is a
        // NaN with the sign set. Minus infinity begins with 0xFFF0 and counts as present. The
        // result is combined without a branch.
        complete[row] &= static_cast<uint8_t>((bits >> 48) != 0xFFFFu);
      }
    } else {
      const int32_t* ids = column.textIds.data();
      for (size_t row = 0; row < complete.size(); ++row) {
        complete[row] &= static_cast<uint8_t>(ids[row] >= 0);
      }
    }
  }
  return complete;
}

ClassLevels buildClassLevels(const CsvColumn& column, std::span<const uint8_t> usable) {
  return column.isNumeric() ? numericLevels(column, usable) : textLevels(column, usable);
}

std::vector<int64_t> usableLevelFrequencies(const ClassLevels& levels,
                                            std::span<const uint8_t> usable,
                                            const CsvColumn* frequency) {
  std::vector<int64_t> sums(static_cast<size_t>(levels.levelCount()), 0);
  for (size_t row = 0; row < levels.rowLevels.size(); ++row) {
    const int32_t level = levels.rowLevels[row];
    // Missing and unknown rows have negative levels and are skipped before they could index the
    // sums. `usable` needs an entry for every row here; an empty span does not stand for all rows.
    if (level < 0 || usable[row] == 0) continue;
    // Without a frequency column each row counts once; otherwise the frequency is cut to a whole
    // number, so 2.7 adds 2. `usable` has to exclude rows whose frequency is missing, as the cast
    // needs a real number.
    sums[static_cast<size_t>(level)] +=
        frequency == nullptr ? 1 : static_cast<int64_t>(std::floor(frequency->values()[row]));
  }
  return sums;
}

// Takes the levels from `texts` instead of from the data. A level may end up with a count of 0,
// and a value of the column that is not listed gets kUnknownLevel.
ClassLevels fixedClassLevels(const CsvColumn& column,
                             std::span<const uint8_t> usable,
                             std::span<const std::string> texts) {
  ClassLevels levels;
  levels.numeric = column.isNumeric();
  const auto rows =
      static_cast<size_t>(column.isNumeric() ? column.values().size() : column.textIds.size());
  levels.rowLevels.assign(rows, kUnknownLevel);
  if (column.isNumeric()) {
    for (const std::string& text : texts) {
      double value = 0;
      if (!parseNumberCell(text, &value)) continue;  // a text can name no number of the column
      // Values keep the order of `texts`, and the search below is binary, so numeric texts have to
      // come in ascending order.
      levels.values.push_back(value == 0 ? 0.0 : value);
      // The text is written anew from the number, so it may be spelled differently from the one
      // passed in.
      levels.texts.push_back(shortestNumberText(levels.values.back()));
    }
    const std::vector<double>& values = levels.values;
    for (size_t row = 0; row < rows; ++row) {
      const double value = column.values()[row];
      if (isMissing(value)) {
        levels.rowLevels[row] = kMissingLevel;
        continue;
      }
      const auto found = std::lower_bound(values.begin(), values.end(), value);
      if (found != values.end() && *found == value) {
        levels.rowLevels[row] = static_cast<int32_t>(found - values.begin());
      }
    }
  } else {
    levels.texts.assign(texts.begin(), texts.end());
    // The keys are views into levels.texts, which must not change while this map is in use. For a
    // repeated text emplace keeps the first level.
    std::unordered_map<std::string_view, int32_t> levelOfText;
    for (size_t level = 0; level < levels.texts.size(); ++level) {
      levelOfText.emplace(levels.texts[level], static_cast<int32_t>(level));
    }
    // Each dictionary entry is matched once, and the rows then only index by id.
    std::vector<int32_t> levelOfId(column.dictionary.size(), kUnknownLevel);
    for (size_t id = 0; id < levelOfId.size(); ++id) {
      const auto found = levelOfText.find(column.dictionary[id]);
      if (found != levelOfText.end()) levelOfId[id] = found->second;
    }
    for (size_t row = 0; row < rows; ++row) {
      const int32_t id = column.textIds[row];
      levels.rowLevels[row] = id < 0 ? kMissingLevel : levelOfId[static_cast<size_t>(id)];
    }
  }
  // Sized from the levels kept, so texts skipped above as no number get no count. Only usable rows
  // are counted, although every row has been given its level.
  levels.counts.assign(levels.texts.size(), 0);
  for (size_t row = 0; row < rows; ++row) {
    const int32_t level = levels.rowLevels[row];
    if (level >= 0 && isUsable(usable, row)) ++levels.counts[static_cast<size_t>(level)];
  }
  return levels;
}

}  // namespace clustfit::cli
