/*
 * Compares the text and CSV renderings with exact strings and the JSON with a parsed document. The
 * fixture builds one table through the table extension, takes its contents into a RunOutput and
 * adds two messages, which the text, JSON and CSV tests then share. The tests of repeated messages
 * fill a RunOutput by hand, and those of the estimate and "NObs" tables fill TableContents
 * directly, since there the table's name steers the result. Because whole outputs are compared, a
 * change of a width, a decimal or a blank line in render.cc shows up here.
 */
#include "cli/render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// A table built through the table service as the engine builds its tables: text, integer and
// double columns, an unlabelled column, a p-value column, missing and empty cells, a footnote.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = static_cast<CfTableExtension*>(kernel::createTableExtension());
    const int64_t options[4] = {1, 0, 1, 0};
    object_ = extension_->createTable(extension_, options, 0);
    const std::u16string name = u"Estimates";
    const std::u16string title = u"Parameter Estimates";
    // The spec points into the two strings above, so they must live until newTable returns.
    const CfTableSpec spec{0,
                           name.data(),
                           static_cast<int64_t>(name.size()),
                           title.data(),
                           static_cast<int64_t>(title.size()),
                           0,
                           nullptr};
    CfTable* table = object_->newTable(object_, &spec);
    // The order of these calls is the column order that the expected text, JSON and CSV rely on.
    CfColumn* parm = add(table, u"Parm", u"Parameter", CLUSTFIT_COLUMN_TEXT);
    // The null label comes out as an empty heading in the text and as "" in the JSON.
    CfColumn* level = add(table, u"Level1", nullptr, CLUSTFIT_COLUMN_TEXT);
    CfColumn* df = add(table, u"DF", u"DF", CLUSTFIT_COLUMN_INTEGER);
    CfColumn* estimate = add(table, u"Estimate", u"Estimate", CLUSTFIT_COLUMN_DOUBLE);
    CfColumn* prob = add(table, u"ProbZ", u"Pr > |Z|", CLUSTFIT_COLUMN_DOUBLE);

    // A null `level` means that the cell is not set for that row.
    struct Row {
      const char* parm;
      const char* level;
      int32_t df;
      double estimate;
      double prob;
    };
    // The rows are chosen for their edge cases: a p-value below 0.0001, a text with a comma that
    // CSV must quote, and missing numbers.
    const Row rows[] = {
        {"Intercept", nullptr, 1, 1.23456789, 1.234e-05},
        {"trt", "A, B", 2, -0.5, 0.0456},
        {"x", nullptr, 1, missingValue(), missingValue()},
    };
    for (const Row& row : rows) {
      parm->setNarrowText(parm, row.parm, -1);
      // The row after "A, B" leaves the cell unset again, so the expected outputs also show that a
      // value is not carried over from the row before.
      if (row.level != nullptr) level->setNarrowText(level, row.level, -1);
      df->setNumber(df, &row.df, CLUSTFIT_NUMBER_INT32);
      estimate->setNumber(estimate, &row.estimate, CLUSTFIT_NUMBER_DOUBLE);
      prob->setNumber(prob, &row.prob, CLUSTFIT_NUMBER_DOUBLE);
      table->commitRow(table);
    }
    const std::u16string note = u"Estimates are \"raw\".";
    table->addFootnote(table, note.data(), static_cast<int64_t>(note.size()));

    output_.status = 0;
    output_.worstSeverity = 2;
    // Taken after the last row and the footnote, so that the contents include them.
    output_.tables.push_back(kernel::tableContents(table));
    // The code has its top bit set and is negative as an int32, which lets the JSON test check the
    // export as an unsigned number.
    output_.messages.push_back({2, static_cast<int32_t>(0x877FC805), "CLUSTMSG_NOTE", "A note."});
    output_.messages.push_back({4, 7, "", "Bad."});
  }
  // The object goes before the extension that created it.
  void TearDown() override {
    object_->release(object_);
    extension_->release(extension_);
  }

  // Passes the label's length without its terminator. A null label must skip the std::u16string,
  // which cannot be built from a null pointer.
  static CfColumn* add(CfTable* table, const char16_t* name, const char16_t* label, int32_t type) {
    const int64_t length =
        label == nullptr ? 0 : static_cast<int64_t>(std::u16string(label).size());
    const CfColumnSpec spec{name, label, length, type, 8};
    return table->addColumn(table, &spec);
  }

  CfTableExtension* extension_ = nullptr;
  CfTableObject* object_ = nullptr;
  RunOutput output_;
};

TEST_F(RenderTest, Text) {
  // 1.23456789 needs six decimals for seven significant digits, and -0.5 in the same column takes
  // them too. The unlabelled column is four wide because of "A, B", which leaves the gap in the
  // heading line. The blank line after the footnote comes from renderText, not from the table.
  const std::string expected =
      "Parameter Estimates\n"
      "\n"
      "Parameter        DF   Estimate  Pr > |Z|\n"
      "Intercept         1   1.234568    <.0001\n"
      "trt        A, B   2  -0.500000    0.0456\n"
      "x                 1          .         .\n"
      "\n"
      "Estimates are \"raw\".\n"
      "\n"
      "WARNING: A note.\n"
      "ERROR: Bad.\n";
  EXPECT_EQ(renderText(output_), expected);
}

TEST_F(RenderTest, TextPrintsARepeatedMessageOnceWithItsCount) {
  RunOutput output;
  for (int i = 0; i < 3; ++i) output.messages.push_back({2, 1, "S", "Ridged."});
  output.messages.push_back({4, 2, "T", "Bad."});
  // The error in between ends the run of three, so this equal warning prints on its own and
  // without a count.
  output.messages.push_back({2, 1, "S", "Ridged."});
  EXPECT_EQ(renderText(output), "WARNING: Ridged. (3 times)\nERROR: Bad.\nWARNING: Ridged.\n");
  // JSON does not fold repeats: three warnings, one error and one more warning make five.
  EXPECT_EQ(nlohmann::json::parse(renderJson(output))["messages"].size(), 5u);
}

TEST(Render, RepeatedMessageWithChangingNumbersShowsTheLastOnceWithItsCount) {
  RunOutput output;
  // The code stays 9 while the text changes, so the three form one run, and its last text, with
  // 0.26, is the one printed.
  for (const char* value : {"0.29", "0.27", "0.26"}) {
    output.messages.push_back({2, 9, "S", std::string("Ridged with ") + value + "."});
  }
  // The line break must come out as a backslash and an n, keeping the note on one line.
  output.messages.push_back({3, 4, "N", "Line one\nline two."});
  EXPECT_EQ(renderText(output),
            "WARNING: Ridged with 0.26. (3 times, the last shown)\n"
            "NOTE: Line one\\nline two.\n");
}

TEST_F(RenderTest, Json) {
  const std::string text = renderJson(output_);
  const auto expected = nlohmann::ordered_json::parse(R"({
    "status": 0,
    "worstSeverity": 2,
    "messages": [
      {"severity": 2, "code": 2273298437, "symbol": "CLUSTMSG_NOTE", "text": "A note."},
      {"severity": 4, "code": 7, "symbol": "", "text": "Bad."}
    ],
    "tables": [{
      "name": "Estimates",
      "title": "Parameter Estimates",
      "columns": [
        {"name": "Parm", "label": "Parameter", "type": "text"},
        {"name": "Level1", "label": "", "type": "text"},
        {"name": "DF", "label": "DF", "type": "integer"},
        {"name": "Estimate", "label": "Estimate", "type": "double"},
        {"name": "ProbZ", "label": "Pr > |Z|", "type": "double"}
      ],
      "rows": [
        {"Parm": "Intercept", "Level1": null, "DF": 1, "Estimate": 1.23456789, "ProbZ": 1.234e-05},
        {"Parm": "trt", "Level1": "A, B", "DF": 2, "Estimate": -0.5, "ProbZ": 0.0456},
        {"Parm": "x", "Level1": null, "DF": 1, "Estimate": null, "ProbZ": null}
      ],
      "footnotes": ["Estimates are \"raw\"."]
    }]
  })");
  // Parsing both sides ignores the white space, but ordered_json also compares the order of the
  // keys. Doubles compare by value here, so their digits are checked in the raw text below.
  EXPECT_EQ(nlohmann::ordered_json::parse(text), expected);
  // Full precision: the shortest texts that read back exactly.
  EXPECT_NE(text.find("1.23456789"), std::string::npos);
  EXPECT_NE(text.find("1.234e-05"), std::string::npos);
}

TEST_F(RenderTest, CsvFilePerTable) {
  // An unset cell and a missing number both become empty fields, which is why the last row ends in
  // two commas. Only the text with the comma is quoted.
  const std::string expected =
      "Parm,Level1,DF,Estimate,ProbZ\n"
      "Intercept,,1,1.23456789,1.234e-05\n"
      "trt,\"A, B\",2,-0.5,0.0456\n"
      "x,,1,,\n";
  EXPECT_EQ(renderTableCsv(output_.tables[0]), expected);

  // Two levels that do not exist yet, so that writeCsvTables has to create the parent as well.
  const std::string directory = ::testing::TempDir() + "render_test_csv/sub";
  // Removes what an earlier run may have left, which would hide a failure to create the directory.
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(writeCsvTables(output_, directory).ok());
  // Read in binary so that the line ends are compared as they were written.
  std::ifstream file(directory + "/Estimates.csv", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), expected);
  std::filesystem::remove_all(::testing::TempDir() + "render_test_csv");
}

TEST(Render, NumberStylesAndLabels) {
  struct Case {
    double value;
    const char* significant;
    const char* pValue;
  };
  // The values sit at the limits. 0.0001 itself is still printed as a p-value, while 0.00009999
  // becomes "<.0001". 1234567.8 just fits seven digits and rounds up, while 12345678 has eight and
  // takes an exponent. 0.049999 rounds to 0.0500 at four decimals.
  const Case cases[] = {
      {0.0001, "0.0001", "0.0001"},
      {0.00009999, "9.999e-05", "<.0001"},
      {1, "1", "1.0000"},
      {1234567.8, "1234568", "1234567.8000"},
      {12345678, "1.234568e+07", "12345678.0000"},
      {0.049999, "0.049999", "0.0500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(significantText(c.value, 7), c.significant);
    EXPECT_EQ(pValueText(c.value), c.pValue);
  }
  EXPECT_EQ(severityLabel(4), "ERROR: ");
  EXPECT_EQ(severityLabel(3), "NOTE: ");
  EXPECT_EQ(severityLabel(2), "WARNING: ");
  // A severity without a label gives an empty text, not a placeholder.
  EXPECT_EQ(severityLabel(0), "");
  EXPECT_TRUE(isPValueColumn("ProbChiSq"));
  EXPECT_TRUE(isPValueColumn("ProbZ"));
  EXPECT_FALSE(isPValueColumn("ChiSq"));
}

// The estimate tables as the engine makes them: untitled, with the long standard error and
// confidence limit labels, an aliased row and a level text holding a line break.
kernel::TableContents estimateTable(const std::string& name) {
  using kernel::CellKind;
  // The title stays empty, so the title in the output depends on `name` alone.
  kernel::TableContents table;
  table.name = name;
  table.columns = {
      {"Parm", "Parameter", true, CLUSTFIT_COLUMN_TEXT, 9},
      {"Level1", "", false, CLUSTFIT_COLUMN_TEXT, 4},
      {"Estimate", "Estimate", true, CLUSTFIT_COLUMN_DOUBLE, 8},
      {"StdErr", "Empirical Standard Error Estimates", true, CLUSTFIT_COLUMN_DOUBLE, 8},
      {"LowerCL", "95% Lower Confidence Limit", true, CLUSTFIT_COLUMN_DOUBLE, 8},
      {"UpperCL", "95% Upper Confidence Limit", true, CLUSTFIT_COLUMN_DOUBLE, 8},
      {"Z", "Z", true, CLUSTFIT_COLUMN_DOUBLE, 8},
      {"ProbZ", "Pr > |Z|", true, CLUSTFIT_COLUMN_DOUBLE, 8}};
  const auto number = [](double value) {
    return kernel::TableCell{CellKind::kDouble, 0, value, ""};
  };
  const auto text = [](const char* value) {
    return kernel::TableCell{CellKind::kText, 0, 0, value};
  };
  const double m = missingValue();
  // The "base" row sets the decimals of several columns with its small values, the second "trt"
  // row mixes zeros with missing values, and the {} cells print blank.
  table.rows = {
      {text("Intercept"),
       {},
       number(0.4211631),
       number(0.357767),
       number(-0.2800473),
       number(1.122374),
       number(1.177199),
       number(0.2391)},
      {text("trt"),
       text("a\nb"),
       number(0.1518805),
       number(0.1710511),
       number(-0.1833735),
       number(0.4871345),
       number(0.8879246),
       number(0.3746)},
      {text("trt"), text("c"), number(0), number(0), number(0), number(0), number(m), number(m)},
      {text("base"),
       {},
       number(0.02263524),
       number(0.001226748),
       number(0.02023085),
       number(0.02503962),
       number(18.45141),
       number(1e-20)}};
  return table;
}

TEST(Render, EstimateTablesAreTitledWithShortHeadingsAndAlignedPoints) {
  const kernel::TableContents empirical = estimateTable("GEEEmpPEst");
  const std::string text = renderTableText(empirical);
  // 0.02263524 needs eight decimals for its seven digits and 0.001226748 needs nine, so the whole
  // Estimate column has eight and the Std Err column nine. In the Z column, 0.8879246 asks for
  // seven, which pads 18.45141 to 18.4514100. Zeros follow their column's decimals.
  EXPECT_EQ(
      text,
      "Parameter Estimates (Empirical Standard Errors)\n"
      "\n"
      "Parameter          Estimate      Std Err    95% Lower   95% Upper           Z  Pr > |Z|\n"
      "Intercept        0.42116310  0.357767000  -0.28004730  1.12237400   1.1771990    0.2391\n"
      "trt        a\\nb  0.15188050  0.171051100  -0.18337350  0.48713450   0.8879246    0.3746\n"
      "trt        c     0.00000000  0.000000000   0.00000000  0.00000000           .         .\n"
      "base             0.02263524  0.001226748   0.02023085  0.02503962  18.4514100    <.0001\n");
  // JSON keeps the names and labels, and gives the table the text's title.
  RunOutput output;
  output.tables = {empirical, estimateTable("GEEModPEst"), estimateTable("ParmInfo")};
  // "ParmInfo" gets its fixed title only while its own is empty, so the test makes sure of that
  // here.
  output.tables[2].title.clear();
  const auto json = nlohmann::json::parse(renderJson(output));
  EXPECT_EQ(json["tables"][0]["title"], "Parameter Estimates (Empirical Standard Errors)");
  EXPECT_EQ(json["tables"][1]["title"], "Parameter Estimates (Model-Based Standard Errors)");
  EXPECT_EQ(json["tables"][2]["title"], "Parameter Information");
  // The long label stays in the JSON, although the text heading is "Std Err".
  EXPECT_EQ(json["tables"][0]["columns"][3]["label"], "Empirical Standard Error Estimates");
  // The parsed value holds the real line break, which the text output shows as a backslash and an
  // n.
  EXPECT_EQ(json["tables"][0]["rows"][1]["Level1"], "a\nb");
}

TEST(Render, NObsTextShowsLabelAndN) {
  kernel::TableContents table;
  table.name = "NObs";
  table.title = "Number of Observations";
  // The two shown columns have no label, so no heading line is expected. The label of the hidden
  // third column must not bring it back.
  table.columns = {{"Label", "", true, CLUSTFIT_COLUMN_TEXT, 27},
                   {"N", "", true, CLUSTFIT_COLUMN_DOUBLE, 8},
                   {"NObsRead", "Number of Observations Read", true, CLUSTFIT_COLUMN_DOUBLE, 8}};
  using kernel::CellKind;
  table.rows = {{{CellKind::kText, 0, 0, "Number of Observations Read"},
                 {CellKind::kDouble, 0, 120, ""},
                 {CellKind::kDouble, 0, 120, ""}},
                {{CellKind::kText, 0, 0, "Number of Observations Used"},
                 {CellKind::kDouble, 0, 96, ""},
                 {CellKind::kDouble, 0, 120, ""}}};
  // The rows follow the blank line directly, and 96 is aligned right under 120. The hidden
  // column's 120 must not appear in the second row.
  EXPECT_EQ(renderTableText(table),
            "Number of Observations\n"
            "\n"
            "Number of Observations Read  120\n"
            "Number of Observations Used   96\n");
}

}  // namespace
}  // namespace clustfit::cli
