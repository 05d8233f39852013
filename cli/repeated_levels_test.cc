// Repeated-measures levels against a plain reference: the usable combinations of two class
// variables sorted by their level indices, then the others in order of first appearance, for
// few combinations (counted in a table by key) and many (sorted).
#include "cli/repeated_levels.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/class_levels.h"

namespace clustfit::cli {
namespace {

// A reference combination: per variable its level, or -1 and the cell's text when the value is
// not a level.
using Identity = std::vector<std::pair<int32_t, std::string>>;

TEST(RepeatedLevels, CombinationsMatchAPlainReference) {
  struct Case {
    const char* name;
    int64_t firstValues;
    int64_t secondValues;
    std::vector<int32_t> columns;  // the variables of the effect
    bool allUsable;
  };
  // 3 x 40 value combinations stay within a table by key; 400 x 400 do not. A variable alone
  // with every value a level (all rows usable) keeps its levels; with values seen only in
  // unusable rows it takes the general way.
  const Case cases[] = {{"few combinations", 3, 40, {0, 1}, false},
                        {"many combinations", 400, 400, {0, 1}, false},
                        {"one variable, values outside the levels", 3, 2000, {1}, false},
                        {"one variable, every value a level", 3, 400, {1}, true}};
  std::mt19937_64 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "a,b\n";
    const size_t rows = 3000;
    for (size_t row = 0; row < rows; ++row) {
      text += random() % 40 == 0 ? "" : "s" + std::to_string(random() % c.firstValues);
      text += ',';
      text += random() % 40 == 0 ? "" : std::to_string(10 * (random() % c.secondValues));
      text += '\n';
    }
    CsvTable table;
    ASSERT_TRUE(parseCsvText(text, "r.csv", {}, &table).ok());
    std::vector<uint8_t> usable(rows);
    for (uint8_t& flag : usable) flag = c.allUsable || random() % 3 != 0;
    std::vector<ClassLevels> variables;
    for (const int32_t column : c.columns) {
      variables.push_back(buildClassLevels(table.columns[static_cast<size_t>(column)], usable));
    }
    std::vector<const ClassLevels*> levels;
    for (const ClassLevels& variable : variables) levels.push_back(&variable);
    const size_t k = levels.size();
    RepeatedLevels result;
    ASSERT_TRUE(buildRepeatedLevels(table, c.columns, levels, usable, &result).ok());

    auto identity = [&](size_t row) {
      Identity id;
      for (size_t v = 0; v < k; ++v) {
        const int32_t level = levels[v]->rowLevels[row];
        id.emplace_back(level >= 0 ? level : -1,
                        level >= 0
                            ? std::string()
                            : table.columns[static_cast<size_t>(c.columns[v])].cellText(row));
      }
      return id;
    };
    auto anyMissing = [&](size_t row, bool unknownToo) {
      for (const ClassLevels* variable : levels) {
        const int32_t level = variable->rowLevels[row];
        if (level == kMissingLevel || (unknownToo && level < 0)) return true;
      }
      return false;
    };
    std::map<Identity, int32_t> index;  // usable combinations sort by level indices
    for (size_t row = 0; row < rows; ++row) {
      if (usable[row] != 0 && !anyMissing(row, /*unknownToo=*/true)) {
        index.emplace(identity(row), 0);
      }
    }
    std::vector<Identity> order;
    for (auto& [id, at] : index) {
      at = static_cast<int32_t>(order.size());
      order.push_back(id);
    }
    EXPECT_EQ(result.usableLevelCount, static_cast<int32_t>(order.size()));
    for (size_t row = 0; row < rows; ++row) {
      int32_t expected = -1;
      if (!anyMissing(row, /*unknownToo=*/false)) {
        const auto [entry, added] =
            index.emplace(identity(row), static_cast<int32_t>(order.size()));
        if (added) order.push_back(entry->first);
        expected = entry->second;
      }
      ASSERT_EQ(result.rowLevels[row], expected) << row;
    }
    ASSERT_EQ(result.levelCount, static_cast<int32_t>(order.size()));
    ASSERT_EQ(result.combinations.size(), order.size() * k);
    for (size_t combination = 0; combination < order.size(); ++combination) {
      for (size_t v = 0; v < k; ++v) {
        const int32_t level = order[combination][v].first;
        EXPECT_EQ(result.combinations[combination * k + v], level >= 0 ? level : kUnknownLevel);
      }
    }
  }
}

TEST(RepeatedLevels, FixedLevelsAreEveryPositionEvenWithoutRows) {
  // Levels 1, 2, 3 fixed from outside: 2 has no row, yet it is a position; 9 and 7 are no level
  // and follow in order of first appearance.
  CsvTable table;
  ASSERT_TRUE(parseCsvText("w\n3\n1\n9\n.\n7\n9\n", "w.csv", {}, &table).ok());
  const std::vector<std::string> fixed = {"1", "2", "3"};
  const ClassLevels levels = fixedClassLevels(table.columns[0], {}, fixed);
  const RepeatedLevels result = everyLevelOf(table.columns[0], levels);
  EXPECT_EQ(result.variableCount, 1);
  EXPECT_EQ(result.usableLevelCount, 3);
  EXPECT_EQ(result.levelCount, 5);
  EXPECT_EQ(result.rowLevels, (std::vector<int32_t>{2, 0, 3, -1, 4, 3}));
  EXPECT_EQ(result.combinations, (std::vector<int32_t>{0, 1, 2, kUnknownLevel, kUnknownLevel}));
}

}  // namespace
}  // namespace clustfit::cli
