/*
 * Drives the table service through its C records, as a caller would, and checks the outcome
 * through the C++ view. The fixture makes an extension and one table object for each test; its
 * helpers turn C++ strings into the spec records that newTable and addColumn take. Tests then set
 * cells through the column's function pointers, commit rows, and read back tableContents or
 * tablesOf. Covered are cell conversion, padding of earlier rows, replacing and dropping tables,
 * refused input and the list of live objects.
 */
#include "hostkernel/table_extension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

class TableExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = static_cast<CfTableExtension*>(createTableExtension());
    ASSERT_NE(extension_, nullptr);
    const int64_t options[4] = {1, 0, 1, 0};
    object_ = extension_->createTable(extension_, options, 0);
    ASSERT_NE(object_, nullptr);
  }
  // The object is released by its own call, since releasing the extension deletes only the
  // extension record.
  void TearDown() override {
    if (object_ != nullptr) object_->release(object_);
    extension_->release(extension_);
  }

  // The spec borrows the strings' storage. That is enough because newTable converts name and title
  // to UTF-8 before it returns. An empty title is sent as null.
  CfTable* makeTable(const std::u16string& name, const std::u16string& title = u"") {
    const CfTableSpec spec{0,
                           name.data(),
                           static_cast<int64_t>(name.size()),
                           title.empty() ? nullptr : title.data(),
                           static_cast<int64_t>(title.size()),
                           0,
                           nullptr};
    return object_->newTable(object_, &spec);
  }

  // A null label and u"" both give length 0 and differ only in the pointer, which is what hasLabel
  // records.
  static CfColumn* addColumn(CfTable* table,
                             const char16_t* name,
                             const char16_t* label,
                             int32_t type) {
    const CfColumnSpec spec{
        name,
        label,
        label == nullptr ? 0 : static_cast<int64_t>(std::u16string(label).size()),
        type,
        8};
    return table->addColumn(table, &spec);
  }

  CfTableExtension* extension_ = nullptr;
  CfTableObject* object_ = nullptr;
};

TEST_F(TableExtensionTest, BuildsColumnsRowsAndFootnotes) {
  CfTable* table = makeTable(u"NObs", u"Number of Observations");
  ASSERT_NE(table, nullptr);
  // The chain of columns starts out empty; the checks below follow it link by link after three
  // additions.
  EXPECT_EQ(table->firstColumn, nullptr);
  CfColumn* text = addColumn(table, u"Label", u"", CLUSTFIT_COLUMN_TEXT);
  CfColumn* count = addColumn(table, u"Levels", u"Levels", CLUSTFIT_COLUMN_INTEGER);
  CfColumn* value = addColumn(table, u"N", nullptr, CLUSTFIT_COLUMN_DOUBLE);
  ASSERT_TRUE(text && count && value);
  EXPECT_EQ(table->firstColumn, text);
  EXPECT_EQ(text->next, count);
  EXPECT_EQ(count->next, value);
  EXPECT_EQ(value->next, nullptr);

  // Row 1: UTF-16 text with a surrogate pair (U+1F600), an int32 and a double.
  const std::u16string smile = u"A\U0001F600b";
  // The length counts UTF-16 units: the string has four (A, two surrogates, b) and becomes six
  // UTF-8 bytes, 1 + 4 + 1.
  EXPECT_EQ(text->setText(text, smile.data(), static_cast<int64_t>(smile.size())), 0);
  const int32_t three = 3;
  EXPECT_EQ(count->setNumber(count, &three, CLUSTFIT_NUMBER_INT32), 0);
  const double half = 0.5;
  EXPECT_EQ(value->setNumber(value, &half, CLUSTFIT_NUMBER_DOUBLE), 0);
  EXPECT_EQ(table->commitRow(table), 0);

  // Row 2: narrow text with a length, a whole double in the integer column, a missing value.
  EXPECT_EQ(text->setNarrowText(text, "abcdef", 3), 0);
  const double seven = 7.0;
  EXPECT_EQ(count->setNumber(count, &seven, CLUSTFIT_NUMBER_DOUBLE), 0);
  const double missing = missingValue();
  EXPECT_EQ(value->setNumber(value, &missing, CLUSTFIT_NUMBER_DOUBLE), 0);
  EXPECT_EQ(table->commitRow(table), 0);

  // Row 3: an empty text cell, a fraction in the integer column, an int64 in the double one;
  // a cell set twice keeps the later value.
  EXPECT_EQ(text->setNarrowText(text, "x", 1), 0);
  EXPECT_EQ(text->setNarrowText(text, nullptr, 0), 0);
  const double fraction = 2.5;
  EXPECT_EQ(count->setNumber(count, &fraction, CLUSTFIT_NUMBER_DOUBLE), 0);
  // 2^40 is 1099511627776, which a double holds exactly, so the stored number can be compared with
  // EXPECT_EQ.
  const int64_t big = int64_t{1} << 40;
  EXPECT_EQ(value->setNumber(value, &big, CLUSTFIT_NUMBER_INT64), 0);
  EXPECT_EQ(table->commitRow(table), 0);

  const std::u16string note = u"Note \u00e9.";
  EXPECT_EQ(table->addFootnote(table, note.data(), static_cast<int64_t>(note.size())), 0);

  const TableContents& contents = tableContents(table);
  EXPECT_EQ(contents.name, "NObs");
  EXPECT_EQ(contents.title, "Number of Observations");
  ASSERT_EQ(contents.columns.size(), 3u);
  EXPECT_EQ(contents.columns[0].name, "Label");
  EXPECT_TRUE(contents.columns[0].hasLabel);
  EXPECT_EQ(contents.columns[0].label, "");
  EXPECT_EQ(contents.columns[1].label, "Levels");
  EXPECT_EQ(contents.columns[1].type, CLUSTFIT_COLUMN_INTEGER);
  EXPECT_FALSE(contents.columns[2].hasLabel);
  EXPECT_EQ(contents.columns[2].width, 8);
  ASSERT_EQ(contents.rows.size(), 3u);

  const auto& r0 = contents.rows[0];
  EXPECT_EQ(r0[0].kind, CellKind::kText);
  // The literal is split because b is a hex digit: written together, \x80b would be read as one
  // escape.
  EXPECT_EQ(r0[0].text,
            "A\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(r0[1].kind, CellKind::kInteger);
  EXPECT_EQ(r0[1].integer, 3);
  EXPECT_EQ(r0[2].kind, CellKind::kDouble);
  EXPECT_EQ(r0[2].number, 0.5);
  const auto& r1 = contents.rows[1];
  EXPECT_EQ(r1[0].text, "abc");
  EXPECT_EQ(r1[1].kind, CellKind::kInteger);
  EXPECT_EQ(r1[1].integer, 7);
  EXPECT_TRUE(isMissing(r1[2].number));
  const auto& r2 = contents.rows[2];
  // The null text set last won over "x", so the cell is empty rather than a text cell without
  // characters.
  EXPECT_EQ(r2[0].kind, CellKind::kEmpty);
  EXPECT_EQ(r2[1].kind, CellKind::kDouble);
  EXPECT_EQ(r2[1].number, 2.5);
  EXPECT_EQ(r2[2].kind, CellKind::kDouble);
  EXPECT_EQ(r2[2].number, 1099511627776.0);
  ASSERT_EQ(contents.footnotes.size(), 1u);
  // U+00E9 takes two bytes in UTF-8, C3 A9.
  EXPECT_EQ(contents.footnotes[0], "Note \xC3\xA9.");
}

// Column B arrives after two commits, so the rows end as {"one", empty}, {empty, empty} and
// {empty, 1.5}. A is empty in the last two because commitRow cleared its cell after the first.
TEST_F(TableExtensionTest, ColumnAddedLaterPadsEarlierRowsAndCommitClearsCells) {
  CfTable* table = makeTable(u"T");
  CfColumn* a = addColumn(table, u"A", nullptr, CLUSTFIT_COLUMN_TEXT);
  a->setNarrowText(a, "one", 3);
  table->commitRow(table);
  table->commitRow(table);  // nothing set: an empty row
  CfColumn* b = addColumn(table, u"B", nullptr, CLUSTFIT_COLUMN_DOUBLE);
  ASSERT_NE(b, nullptr);
  const double x = 1.5;
  b->setNumber(b, &x, CLUSTFIT_NUMBER_DOUBLE);
  table->commitRow(table);
  const TableContents& contents = tableContents(table);
  ASSERT_EQ(contents.rows.size(), 3u);
  // Asserted rather than expected, as the checks below index the second cell of a row.
  for (const auto& row : contents.rows) ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(contents.rows[0][0].text, "one");
  EXPECT_EQ(contents.rows[0][1].kind, CellKind::kEmpty);
  EXPECT_EQ(contents.rows[1][0].kind, CellKind::kEmpty);
  EXPECT_EQ(contents.rows[2][0].kind, CellKind::kEmpty);
  EXPECT_EQ(contents.rows[2][1].number, 1.5);
}

TEST_F(TableExtensionTest, FindDropClearAndRecreate) {
  CfTable* first = makeTable(u"ParmInfo");
  CfTable* second = makeTable(u"ModelInfo");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(object_->findTable(object_, u"ParmInfo", 0, 0), first);
  EXPECT_EQ(object_->findTable(object_, u"ModelInfo", 0, 0), second);
  EXPECT_EQ(object_->findTable(object_, u"Nothing", 0, 0), nullptr);
  EXPECT_EQ(tableObjectOf(first), object_);

  // A table made again under an existing name replaces it and moves to the end.
  CfTable* again = makeTable(u"ParmInfo");
  EXPECT_EQ(object_->findTable(object_, u"ParmInfo", 0, 0), again);
  // The old first table is gone, so second moves up to the front and the new ParmInfo follows it.
  // The pointer first must not be used from here on.
  EXPECT_EQ(tablesOf(object_), (std::vector<CfTable*>{second, again}));

  // dropTable sets the variable it is given to null, so a copy is passed; second keeps its old
  // value but no longer points to a table.
  CfTable* handle = second;
  EXPECT_EQ(object_->dropTable(object_, 0, 0, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(object_->findTable(object_, u"ModelInfo", 0, 0), nullptr);
  EXPECT_EQ(tablesOf(object_), (std::vector<CfTable*>{again}));

  EXPECT_EQ(object_->clearTables(object_), 0);
  EXPECT_TRUE(tablesOf(object_).empty());
}

// Refused calls must leave nothing behind: after the refused column type the table still has no
// first column. The number kind 9 is refused by setNumber even though the column itself is good.
TEST_F(TableExtensionTest, BadSpecsGiveNone) {
  const CfTableSpec noName{0, nullptr, 0, nullptr, 0, 0, nullptr};
  EXPECT_EQ(object_->newTable(object_, &noName), nullptr);
  CfTable* table = makeTable(u"T");
  EXPECT_EQ(addColumn(table, u"X", nullptr, 1), nullptr);
  EXPECT_EQ(table->firstColumn, nullptr);
  CfColumn* a = addColumn(table, u"A", nullptr, CLUSTFIT_COLUMN_DOUBLE);
  const double x = 1;
  EXPECT_EQ(a->setNumber(a, &x, 9), CLUSTFIT_HOST_INVALID);
}

TEST_F(TableExtensionTest, LiveObjectsInCreationOrder) {
  const int64_t options[4] = {1, 0, 1, 0};
  CfTableObject* later = extension_->createTable(extension_, options, 0);
  ASSERT_NE(later, nullptr);
  // The registry is shared by the whole process, so the test looks for its own two objects and
  // compares their positions instead of expecting an exact list.
  std::vector<CfTableObject*> live = liveTableObjects();
  const auto first = std::find(live.begin(), live.end(), object_);
  const auto second = std::find(live.begin(), live.end(), later);
  ASSERT_NE(first, live.end());
  ASSERT_NE(second, live.end());
  EXPECT_LT(first, second);
  // Releasing one object takes just that one off the list; the fixture's object is released in
  // TearDown.
  later->release(later);
  live = liveTableObjects();
  EXPECT_EQ(std::find(live.begin(), live.end(), later), live.end());
}

}  // namespace
}  // namespace clustfit::kernel
