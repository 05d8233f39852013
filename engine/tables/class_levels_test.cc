// "ClassLevels": rows, labels and widths for text and numeric class variables, the cut of long
// Values cells with its note, and the result item that builds the table.
#include "engine/tables/class_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame/result_items.h"
#include "engine/tables/tables_test_util.h"

namespace clustfit::tables {
namespace {

using testing::TablesInstance;
using testing::TablesProvider;

// Runs the class level builder on test providers and reads back the table it leaves in the test
// instance. Tests add variables to a TablesProvider, pass it to a TablesInstance, then call
// buildClassLevels directly or through the frame's result item. They cover labels and widths, the
// cut at 253 characters, and the failures, where the status or the table count is checked instead
// of contents.
const char kManyLevelsNote[] =
    "Class levels for some variables were not printed due to excessive size.";

// Level texts L001, L002, ... (four characters each).
std::vector<std::string> numberedLevels(int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) {
    char text[8];
    // %03d pads to three digits, so up to 999 levels keep four-character texts, on which the cut
    // test's arithmetic depends.
    std::snprintf(text, sizeof text, "L%03d", i);
    texts.emplace_back(text);
  }
  return texts;
}

TEST(ClassLevels, ListsTextAndNumericVariables) {
  TablesProvider provider;
  // The trailing blanks must neither show in the cell nor count towards its width.
  provider.addClassVariable("trt", {"A   ", "B   ", "Ctl "});
  // Numbers are passed beside the texts, yet the expected cell is made of the texts.
  provider.addClassVariable("dose", {"0.5 ", "1   ", "10  "}, {0.5, 1.0, 10.0});
  TablesInstance instance(FitOptions{}, provider.provider());

  ASSERT_EQ(buildClassLevels(instance.state()).code(), 0);
  const kernel::TableContents* table = instance.table(u"ClassLevels");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->title, "Class Level Information");
  ASSERT_EQ(table->columns.size(), 3u);
  // Text widths are the longest over both rows: "dose" (4) beats "trt" (3), and "0.5 1 10" (8)
  // beats "A B Ctl" (7). Levels has a fixed width.
  const struct {
    const char* name;
    const char* label;
    int32_t type;
    int32_t width;
  } kColumns[] = {{"Class", "Class", CLUSTFIT_COLUMN_TEXT, 4},  // "dose"
                  {"Levels", "Levels", CLUSTFIT_COLUMN_INTEGER, 4},
                  {"Values", "Values", CLUSTFIT_COLUMN_TEXT, 8}};  // "0.5 1 10"
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(kColumns[c].name);
    EXPECT_EQ(table->columns[c].name, kColumns[c].name);
    EXPECT_EQ(table->columns[c].label, kColumns[c].label);
    EXPECT_EQ(table->columns[c].type, kColumns[c].type);
    EXPECT_EQ(table->columns[c].width, kColumns[c].width);
  }
  // Rows keep the order in which the variables were added.
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(testing::text(*table, 0, "Class"), "trt");
  EXPECT_EQ(testing::number(*table, 0, "Levels"), 3);
  EXPECT_EQ(testing::text(*table, 0, "Values"), "A B Ctl");
  EXPECT_EQ(testing::text(*table, 1, "Class"), "dose");
  EXPECT_EQ(testing::number(*table, 1, "Levels"), 3);
  EXPECT_EQ(testing::text(*table, 1, "Values"), "0.5 1 10");
  EXPECT_TRUE(table->footnotes.empty());
}

TEST(ClassLevels, CutsLongValuesAndAddsTheNote) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string expected;
    bool cut;
  };
  // With a blank after every text already joined, text n + 1 (of 4 characters) fits while
  // 5n + 4 <= 253: the first 50 fit and the 51st gives way to "...".
  std::string fifty;
  // Fifty texts with a blank after each make 250 characters. The cut case keeps the last blank
  // before the dots; the uncut case drops it.
  for (const std::string& text : numberedLevels(50)) fifty += text + " ";
  // 253 and 254 sit on either side of the limit for a first text, where nothing is joined yet. The
  // text with trailing blanks is 256 long and fits only because trimming comes before the length
  // test.
  const std::vector<Case> cases = {
      {"HundredLevels", numberedLevels(100), fifty + "...", true},
      {"FiftyLevels", numberedLevels(50), fifty.substr(0, fifty.size() - 1), false},
      {"OneTextOf253", {std::string(253, 'x')}, std::string(253, 'x'), false},
      {"OneTextOf254", {std::string(254, 'x')}, "...", true},
      {"BlanksTrimmedFirst", {std::string(253, 'x') + "   "}, std::string(253, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablesProvider provider;
    // An uncut variable comes first, so the test also shows that cells are cut separately while a
    // single cut is enough for the note.
    provider.addClassVariable("short", {"a", "b"});
    provider.addClassVariable("long", c.texts);
    TablesInstance instance(FitOptions{}, provider.provider());

    ASSERT_EQ(buildClassLevels(instance.state()).code(), 0);
    const kernel::TableContents* table = instance.table(u"ClassLevels");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rows.size(), 2u);
    EXPECT_EQ(testing::text(*table, 0, "Values"), "a b");
    EXPECT_EQ(testing::text(*table, 1, "Values"), c.expected);
    // The level count is not reduced by the cut: HundredLevels still reports 100 although its cell
    // shows 50 texts.
    EXPECT_EQ(testing::number(*table, 1, "Levels"), static_cast<double>(c.texts.size()));
    // The width follows the cell as written, dots included: 250 + 3 = 253 for HundredLevels, and 3
    // for OneTextOf254, the same as "a b".
    EXPECT_EQ(table->columns[2].width, static_cast<int32_t>(c.expected.size()));
    if (c.cut) {
      EXPECT_EQ(table->footnotes, std::vector<std::string>{kManyLevelsNote});
    } else {
      EXPECT_TRUE(table->footnotes.empty());
    }
  }
}

TEST(ClassLevels, NoClassVariableGivesNoTable) {
  TablesProvider provider;
  TablesInstance instance(FitOptions{}, provider.provider());
  // The builder returns on the empty variable list before it opens a writer, so no table is
  // created.
  EXPECT_TRUE(buildClassLevels(instance.state()).isAlreadyReported());
  EXPECT_EQ(instance.tableCount(), 0u);
}

TEST(ClassLevels, NoTableObjectFails) {
  TablesProvider provider;
  provider.addClassVariable("trt", {"A", "B"});
  TablesInstance instance(FitOptions{}, provider.provider());
  // Kept aside and put back at the end, so the instance is destroyed with the table object it
  // started with.
  CfTableObject* object = instance.state()->tableObject;
  instance.state()->tableObject = nullptr;
  // EXPECT and not ASSERT, because an early return on failure would skip the restore below.
  EXPECT_TRUE(buildClassLevels(instance.state()).isAlreadyReported());
  instance.state()->tableObject = object;
}

TEST(ClassLevels, ResultItemBuildsTheTableAndGivesItsHandle) {
  TablesProvider provider;
  provider.addClassVariable("trt", {"A", "B"});
  TablesInstance instance(FitOptions{}, provider.provider());
  void* handle = nullptr;
  ASSERT_TRUE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_CLASS_LEVELS, &handle));
  CfTableObject* object = instance.state()->tableObject;
  // The handle must be the very table that a lookup by name finds, not a second one.
  EXPECT_EQ(handle, object->findTable(object, u"ClassLevels", 0, 0));
  EXPECT_EQ(kernel::tableContents(static_cast<CfTable*>(handle)).rows.size(), 1u);
}

TEST(ClassLevels, ResultItemHasNoValueWhenTheBuilderFails) {
  TablesProvider provider;
  TablesInstance instance(FitOptions{}, provider.provider());
  void* handle = nullptr;
  // The item reports the builder's failure as false, and the attempt must leave no table behind.
  EXPECT_FALSE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_CLASS_LEVELS, &handle));
  EXPECT_EQ(instance.tableCount(), 0u);
}

}  // namespace
}  // namespace clustfit::tables
