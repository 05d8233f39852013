// "ParmInfo": parameter names, effects, one column per class variable used in an effect (in
// class-variable order, names cut to classNameLimit) and the level cells of a class-by-class
// interaction whose variables are listed against that order.
#include "engine/tables/parm_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame/result_items.h"
#include "engine/tables/tables_test_util.h"

namespace clustfit::tables {
namespace {

using testing::EffectSpec;
using testing::TablesInstance;
using testing::TablesProvider;

// Class variables: 0 "treatment" (A, B), 1 "sex" (F, M), 2 "center" (in no effect).
// Effects: Intercept, treatment, x, and sex*treatment listed as (sex, treatment).
void describeModel(TablesProvider& provider) {
  // The level texts carry trailing blanks, yet the first test expects a column width of 1 and the
  // cell text "A".
  provider.addClassVariable("treatment", {"A  ", "B  "});
  provider.addClassVariable("sex", {"F", "M"});
  provider.addClassVariable("center", {"north", "south"});
  // Each entry gives the effect's name, its class variable numbers and its level combinations. An
  // effect with empty lists still yields one row, so the table has 1 + 2 + 1 + 4 = 8 rows.
  provider.setEffects({
      {u"Intercept", {}, {}},
      {u"treatment", {0}, {{0}, {1}}},
      {u"x", {}, {}},
      {u"sex*treatment", {1, 0}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
  });
}

TEST(ParmInfo, ListsParametersWithTheirLevels) {
  TablesProvider provider;
  describeModel(provider);
  FitOptions options{};
  // A limit of 5 cuts "treatment" to "treat" and leaves the three letters of "sex" whole.
  options.classNameLimit = 5;
  TablesInstance instance(options, provider.provider());

  ASSERT_EQ(buildParmInfo(instance.state()).code(), 0);
  const kernel::TableContents* table = instance.table(u"ParmInfo");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->title, "");
  // "center" gets no column because no effect uses it. "treat" comes before "sex" by variable
  // number, although the interaction names sex first.
  ASSERT_EQ(testing::columnNames(*table),
            (std::vector<std::string>{"Parameter", "Effect", "treat", "sex"}));
  // The widths follow from the content: "Prm8" has 4 characters, "sex*treatment" has 13, and the
  // levels without their blanks have 1.
  const struct {
    const char* label;
    int32_t width;
  } kColumns[] = {{"Parameter", 4}, {"Effect", 13}, {"treat", 1}, {"sex", 1}};
  for (size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(kColumns[c].label);
    EXPECT_EQ(table->columns[c].label, kColumns[c].label);
    EXPECT_EQ(table->columns[c].type, CLUSTFIT_COLUMN_TEXT);
    EXPECT_EQ(table->columns[c].width, kColumns[c].width);
  }

  // Cells are listed in column order, while the interaction's combinations are (sex, treatment).
  // Combination {0, 1} therefore means sex F with treatment B, which is Prm6. Reading the pairs in
  // column order instead would swap Prm6 and Prm7.
  const struct {
    const char* parameter;
    const char* effect;
    const char* treatment;
    const char* sex;
  } kRows[] = {
      {"Prm1", "Intercept", "", ""},
      {"Prm2", "treatment", "A", ""},
      {"Prm3", "treatment", "B", ""},
      {"Prm4", "x", "", ""},
      {"Prm5", "sex*treatment", "A", "F"},
      {"Prm6", "sex*treatment", "B", "F"},
      {"Prm7", "sex*treatment", "A", "M"},
      {"Prm8", "sex*treatment", "B", "M"},
  };
  // The count is asserted before the loop because the cell checks index rows 0 to 7.
  ASSERT_EQ(table->rows.size(), 8u);
  for (size_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(kRows[r].parameter);
    EXPECT_EQ(testing::text(*table, r, "Parameter"), kRows[r].parameter);
    EXPECT_EQ(testing::text(*table, r, "Effect"), kRows[r].effect);
    EXPECT_EQ(testing::text(*table, r, "treat"), kRows[r].treatment);
    EXPECT_EQ(testing::text(*table, r, "sex"), kRows[r].sex);
  }
}

TEST(ParmInfo, ParameterWidthGrowsWithTheCount) {
  TablesProvider provider;
  std::vector<std::string> levels;
  // Makes twelve levels, "along" to "llong". Together with the intercept they give 13 parameters,
  // enough for the names to reach two digits.
  for (char c = 'a'; c <= 'l'; ++c) levels.push_back(std::string(1, c) + "long");
  provider.addClassVariable("g", levels);
  std::vector<std::vector<int32_t>> combinations;
  // One single-level combination per level, so row r of the table (from 1 on) holds level r - 1.
  for (int32_t level = 0; level < 12; ++level) combinations.push_back({level});
  provider.setEffects({{u"Intercept", {}, {}}, {u"g", {0}, combinations}});
  FitOptions options{};
  options.classNameLimit = 20;
  TablesInstance instance(options, provider.provider());

  ASSERT_EQ(buildParmInfo(instance.state()).code(), 0);
  const kernel::TableContents* table = instance.table(u"ParmInfo");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rows.size(), 13u);
  EXPECT_EQ(table->columns[0].width, 5);  // "Prm13"
  EXPECT_EQ(table->columns[2].name, "g");
  EXPECT_EQ(table->columns[2].width, 5);  // "along"
  // The last row, index 12, belongs to level 11, the one starting with 'l'.
  EXPECT_EQ(testing::text(*table, 12, "Parameter"), "Prm13");
  EXPECT_EQ(testing::text(*table, 12, "g"), "llong");
}

TEST(ParmInfo, ResultItemBuildsTheTable) {
  TablesProvider provider;
  describeModel(provider);
  FitOptions options{};
  // A limit longer than the names leaves them whole, so the column is "treatment" here and not
  // "treat".
  options.classNameLimit = 20;
  TablesInstance instance(options, provider.provider());
  void* handle = nullptr;
  // Asks for the table by its result code instead of calling buildParmInfo, so the test also
  // covers the way from the code to the builder. The value comes back as an untyped handle that
  // has to be cast to CfTable.
  ASSERT_TRUE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_PARM_INFO, &handle));
  const kernel::TableContents& table = kernel::tableContents(static_cast<CfTable*>(handle));
  EXPECT_EQ(table.name, "ParmInfo");
  EXPECT_EQ(testing::columnNames(table),
            (std::vector<std::string>{"Parameter", "Effect", "treatment", "sex"}));
}

}  // namespace
}  // namespace clustfit::tables
