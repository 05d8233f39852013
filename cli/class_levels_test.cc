#include "cli/class_levels.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

CsvTable parseOk(std::string_view text) {
  CsvTable table;
  const InputStatus status = parseCsvText(text, "levels.csv", {}, &table);
  EXPECT_TRUE(status.ok()) << status.message();
  return table;
}

TEST(ClassLevels, NumbersSortNumericallyWithShortestTexts) {
  const CsvTable table = parseOk("v\n10\n2\n2.50\n-1\n2.0\n9\n.\n1e1\n0.1\n");
  const ClassLevels levels = buildClassLevels(table.columns[0], {});
  EXPECT_TRUE(levels.numeric);
  EXPECT_EQ(levels.texts, (std::vector<std::string>{"-1", "0.1", "2", "2.5", "9", "10"}));
  EXPECT_EQ(levels.values, (std::vector<double>{-1, 0.1, 2, 2.5, 9, 10}));
  EXPECT_EQ(levels.counts, (std::vector<int64_t>{1, 1, 2, 1, 1, 2}));
  EXPECT_EQ(levels.rowLevels, (std::vector<int32_t>{5, 2, 3, 0, 2, 4, kMissingLevel, 5, 1}));
  EXPECT_EQ(levels.findLevel("2.0"), 2);
  EXPECT_EQ(levels.findLevel("2.5"), 3);
  EXPECT_EQ(levels.findLevel("3"), -1);
}

TEST(ClassLevels, NegativeAndPositiveZeroAreOneLevel) {
  const CsvTable table = parseOk("v\n-0\n0\n");
  const ClassLevels levels = buildClassLevels(table.columns[0], {});
  EXPECT_EQ(levels.texts, (std::vector<std::string>{"0"}));
  EXPECT_EQ(levels.counts, (std::vector<int64_t>{2}));
  EXPECT_EQ(levels.rowLevels, (std::vector<int32_t>{0, 0}));
}

TEST(ClassLevels, TextsSortByBytes) {
  // Byte order: uppercase before lowercase, "b" before "b2", UTF-8 "é" (0xC3 0xA9) after "z".
  const CsvTable table = parseOk("g\nb\n\xC3\xA9t\xC3\xA9\nB\nz\nb2\nNA\nb\n");
  const ClassLevels levels = buildClassLevels(table.columns[0], {});
  EXPECT_FALSE(levels.numeric);
  EXPECT_EQ(levels.texts, (std::vector<std::string>{"B", "b", "b2", "z", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(levels.counts, (std::vector<int64_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(levels.rowLevels, (std::vector<int32_t>{1, 4, 0, 3, 2, kMissingLevel, 1}));
  EXPECT_TRUE(levels.values.empty());
}

TEST(ClassLevels, OnlyUsableRowsMakeLevels) {
  const CsvTable table = parseOk("g,v\nc,3\na,1\nb,2\na,1\nd,4\n");
  const std::vector<uint8_t> usable = {1, 1, 0, 1, 0};
  struct Case {
    int column;
    std::vector<std::string> texts;
    std::vector<int64_t> counts;
    std::vector<int32_t> rowLevels;
  };
  // Rows outside the usable set keep a level their value has, else kUnknownLevel.
  const Case cases[] = {
      {0, {"a", "c"}, {2, 1}, {1, 0, kUnknownLevel, 0, kUnknownLevel}},
      {1, {"1", "3"}, {2, 1}, {1, 0, kUnknownLevel, 0, kUnknownLevel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const ClassLevels levels = buildClassLevels(table.columns[c.column], usable);
    EXPECT_EQ(levels.texts, c.texts);
    EXPECT_EQ(levels.counts, c.counts);
    EXPECT_EQ(levels.rowLevels, c.rowLevels);
  }
}

TEST(ClassLevels, FixedLevelsNumberEveryRowByTheGivenLevels) {
  // The given levels include ones the rows lack ("b", "2.5") and lack ones the rows have ("d",
  // "4"); a numeric level is matched by value ("1.0" is 1). Rows outside the usable set keep the
  // level of their value when it is one (row 2), and are counted only when usable.
  const CsvTable table = parseOk("g,v\nc,3\na,1.0\nb,2\na,1\nd,4\n,.\n");
  const std::vector<uint8_t> usable = {1, 1, 0, 1, 1, 1};
  struct Case {
    int column;
    std::vector<std::string> given;
    std::vector<std::string> texts;
    std::vector<int64_t> counts;
    std::vector<int32_t> rowLevels;
  };
  const Case cases[] = {
      {0, {"a", "b", "c"}, {"a", "b", "c"}, {2, 0, 1}, {2, 0, 1, 0, kUnknownLevel, kMissingLevel}},
      {1,
       {"1.0", "2", "2.5", "3"},
       {"1", "2", "2.5", "3"},
       {2, 0, 0, 1},
       {3, 0, 1, 0, kUnknownLevel, kMissingLevel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const ClassLevels levels = fixedClassLevels(table.columns[c.column], usable, c.given);
    EXPECT_EQ(levels.texts, c.texts);
    EXPECT_EQ(levels.counts, c.counts);
    EXPECT_EQ(levels.rowLevels, c.rowLevels);
    EXPECT_EQ(levels.findLevel(c.texts[1]), 1);
  }
}

TEST(ClassLevels, ManyLevelsMatchAPlainReference) {
  // Integers of a narrow range (counted by value), integers spread far apart and fractions
  // (both through the distinct values): levels, counts and row levels against a std::map of the
  // usable values, with missing cells and rows outside the usable set.
  struct Case {
    const char* name;
    std::function<double(std::mt19937_64&)> draw;
  };
  const Case cases[] = {
      {"narrow integers", [](std::mt19937_64& r) { return static_cast<double>(r() % 3000) - 500; }},
      {"spread integers", [](std::mt19937_64& r) { return 1e6 * static_cast<double>(r() % 3000); }},
      {"fractions", [](std::mt19937_64& r) { return static_cast<double>(r() % 3000) / 8.0 - 7.5; }},
  };
  std::mt19937_64 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = 20000;
    CsvColumn column;
    std::vector<uint8_t> usable(rows);
    for (size_t row = 0; row < rows; ++row) {
      column.numbers.push_back(random() % 50 == 0 ? missingValue() : c.draw(random));
      usable[row] = random() % 4 != 0;
    }
    std::map<double, int64_t> reference;
    for (size_t row = 0; row < rows; ++row) {
      if (usable[row] != 0 && !isMissing(column.numbers[row])) ++reference[column.numbers[row]];
    }
    const ClassLevels levels = buildClassLevels(column, usable);
    ASSERT_EQ(levels.values.size(), reference.size());
    std::map<double, int32_t> levelOf;
    size_t level = 0;
    for (const auto& [value, count] : reference) {
      EXPECT_EQ(levels.values[level], value);
      EXPECT_EQ(levels.counts[level], count);
      EXPECT_EQ(levels.texts[level], shortestNumberText(value));
      levelOf[value] = static_cast<int32_t>(level++);
    }
    for (size_t row = 0; row < rows; ++row) {
      const double value = column.numbers[row];
      const auto found = levelOf.find(value);
      const int32_t expected = isMissing(value)         ? kMissingLevel
                               : found == levelOf.end() ? kUnknownLevel
                                                        : found->second;
      ASSERT_EQ(levels.rowLevels[row], expected) << row;
    }
  }
}

TEST(ClassLevels, RowsOutsideTheLevelsRangeOrSetAreUnknown) {
  // Usable rows hold the integers 3, 5 and 9; the other rows hold a fraction, values beyond
  // both ends, a value inside the range that no usable row has, and -0 against a level 0.
  const CsvTable table = parseOk("v\n3\n5\n9\n4.5\n-7\n100\n6\n3\n-0\n0\n");
  const std::vector<uint8_t> usable = {1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
  const ClassLevels levels = buildClassLevels(table.columns[0], usable);
  EXPECT_EQ(levels.texts, (std::vector<std::string>{"0", "3", "5", "9"}));
  EXPECT_EQ(levels.counts, (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(levels.rowLevels,
            (std::vector<int32_t>{
                1, 2, 3, kUnknownLevel, kUnknownLevel, kUnknownLevel, kUnknownLevel, 1, 0, 0}));
}

TEST(ClassLevels, CompleteRowsMaskMissingCells) {
  const CsvTable table = parseOk("a,b,c\n1,x,\n.,y,2\n3,NA,3\n4,z,4\n");
  const int32_t ab[] = {0, 1};
  EXPECT_EQ(completeRows(table, ab), (std::vector<uint8_t>{1, 0, 0, 1}));
  const int32_t c[] = {2};
  EXPECT_EQ(completeRows(table, c), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(completeRows(table, {}), (std::vector<uint8_t>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace clustfit::cli
