#include "cli/csv_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

CsvTable parseOk(std::string_view text, CsvOptions options = {}) {
  CsvTable table;
  const InputStatus status = parseCsvText(text, "data.csv", options, &table);
  EXPECT_TRUE(status.ok()) << status.message();
  return table;
}

TEST(CsvReader, TypesColumnsAndKeepsRowOrder) {
  const CsvTable table = parseOk("id,x,name\n3,1.5,b\n1,-2,a\n2,+4e1,b\n");
  ASSERT_EQ(table.rowCount, 3);
  ASSERT_EQ(table.columns.size(), 3u);
  EXPECT_EQ(table.columns[0].type, ColumnType::kNumeric);
  EXPECT_EQ(table.columns[0].numbers, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(table.columns[1].numbers, (std::vector<double>{1.5, -2, 40}));
  ASSERT_EQ(table.columns[2].type, ColumnType::kText);
  EXPECT_EQ(table.columns[2].dictionary, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(table.columns[2].textIds, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(table.findColumn("name"), 2);
  EXPECT_EQ(table.findColumn("Name"), -1);
}

TEST(CsvReader, NumbersReadBackExactly) {
  // Decimal texts must give the nearest double, the same as the compiler's literals.
  const CsvTable table = parseOk(
      "v\n0.1\n2.2250738585072014e-308\n1.7976931348623157e308\n123456789.123456789\n"
      "-0.0\n.5\n5.\n");
  const std::vector<double> expected = {
      0.1, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789.123456789, -0.0, 0.5, 5.0};
  ASSERT_EQ(table.columns[0].numbers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.columns[0].numbers[i], expected[i]) << "row " << i;
  }
  EXPECT_TRUE(std::signbit(table.columns[0].numbers[4]));
}

TEST(CsvReader, NumbersMatchCorrectlyRoundedConversion) {
  // Random decimals of 1 to 19 digits with the point anywhere, some with exponents, against
  // the C library's correctly rounded strtod.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::string text = (random() % 3 == 0) ? "-" : "";
    const int length = 1 + static_cast<int>(random() % 19);
    const int point = static_cast<int>(random() % (length + 1));
    for (int d = 0; d < length; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 8 == 0) {
      text += 'e';
      text += std::to_string(static_cast<int>(random() % 40) - 20);
    }
    double parsed;
    ASSERT_TRUE(parseNumberCell(text, &parsed)) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&parsed, &expected, sizeof parsed), 0) << text;
  }
}

TEST(CsvReader, TableCellsMatchCorrectlyRoundedConversion) {
  // Cells as the reader meets them in rows, the short ones read eight characters at a time:
  // up to 18 digits with the point anywhere (or none, or last), signs, leading zeros, and the
  // last cell of the text against its end.
  std::mt19937_64 random(5);
  std::string csv = "a,b,c\n";
  std::vector<std::string> cells;
  for (int i = 0; i < 60000; ++i) {
    std::string text = (random() % 3 == 0) ? "-" : "";
    const int length = 1 + static_cast<int>(random() % 18);
    const int point = static_cast<int>(random() % (length + 2));
    for (int d = 0; d < length; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    if (point == length) text += '.';
    cells.push_back(text);
    csv += text;
    csv += i % 3 == 2 ? (i % 7 == 0 ? "\r\n" : "\n") : ",";
  }
  csv.pop_back();  // no line feed after the last row
  const CsvTable table = parseOk(csv.c_str());
  ASSERT_EQ(table.rowCount, 20000);
  for (size_t i = 0; i < cells.size(); ++i) {
    const double parsed = table.columns[i % 3].numbers[i / 3];
    const double expected = std::strtod(cells[i].c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&parsed, &expected, sizeof parsed), 0) << cells[i];
  }
}

TEST(CsvReader, NumberCellRules) {
  struct Case {
    const char* text;
    bool isNumber;
    double value;
  };
  const Case cases[] = {
      {"42", true, 42},
      {"+3", true, 3},
      {" 7 ", true, 7},
      {"-1e-3", true, -1e-3},
      {"inf", false, 0},
      {"nan", false, 0},
      {"-inf", false, 0},
      {"Infinity", false, 0},
      {"0x1A", false, 0},
      {"+-1", false, 0},
      {"1e", false, 0},
      {"1,5", false, 0},
      {"--1", false, 0},
      {"1e999", false, 0},
      {"+", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -99;
    EXPECT_EQ(parseNumberCell(c.text, &value), c.isNumber);
    if (c.isNumber) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(CsvReader, MissingTokensInNumericAndTextColumns) {
  const CsvTable table = parseOk("x,g\n1,a\n,NA\n.,.\nNA,\n\" \",b\n");
  const CsvColumn& x = table.columns[0];
  ASSERT_EQ(x.type, ColumnType::kNumeric);
  EXPECT_EQ(x.numbers[0], 1);
  for (int row = 1; row < 5; ++row) EXPECT_TRUE(isMissing(x.numbers[row])) << row;
  const CsvColumn& g = table.columns[1];
  ASSERT_EQ(g.type, ColumnType::kText);
  EXPECT_EQ(g.textIds, (std::vector<int32_t>{0, -1, -1, -1, 1}));
  EXPECT_TRUE(g.isMissingAt(3));
  EXPECT_EQ(g.cellText(4), "b");
  EXPECT_EQ(x.cellText(0), "1");
  EXPECT_EQ(x.cellText(1), "");
}

TEST(CsvReader, OneTextCellMakesTheColumnText) {
  const CsvTable table = parseOk("v\n1\n2.50\nlow\n1\n");
  const CsvColumn& v = table.columns[0];
  ASSERT_EQ(v.type, ColumnType::kText);
  EXPECT_TRUE(v.numbers.empty());
  // Text columns keep the cells as written, the rows before "low" included.
  EXPECT_EQ(v.dictionary.size(), 3u);
  const char* cells[] = {"1", "2.50", "low", "1"};
  for (int row = 0; row < 4; ++row) EXPECT_EQ(v.cellText(row), cells[row]) << row;
  EXPECT_EQ(v.textIds[0], v.textIds[3]);
}

TEST(CsvReader, LongDigitRunsThatAreNoNumbersMakeTheColumnText) {
  // Past the fast path's digits the cell still has to be a whole number in range: a second
  // point, a trailing letter or a value beyond the largest double leave it text.
  const std::string huge = "9" + std::string(400, '0');
  const char* cells[] = {"12345678901234567.5.1", "-1234567890123456789x", huge.c_str()};
  for (const char* cell : cells) {
    SCOPED_TRACE(cell);
    const CsvTable table = parseOk("v,w\n0.123456789012345678," + std::string(cell) + "\n");
    EXPECT_EQ(table.columns[0].type, ColumnType::kNumeric);
    EXPECT_EQ(table.columns[0].numbers[0], 0.123456789012345678);
    ASSERT_EQ(table.columns[1].type, ColumnType::kText);
    EXPECT_EQ(table.columns[1].cellText(0), cell);
  }
}

TEST(CsvReader, QuotedFieldsHoldDelimitersQuotesAndLineBreaks) {
  const CsvTable table = parseOk(
      "\"first name\",note,n\r\n"
      "\"Smith, J\",\"said \"\"hi\"\"\",\"1\"\r\n"
      "Doe,\"two\nlines\",2\r\n"
      "\"\",\"\",3\r\n");
  ASSERT_EQ(table.rowCount, 3);
  EXPECT_EQ(table.columns[0].name, "first name");
  EXPECT_EQ(table.columns[0].cellText(0), "Smith, J");
  EXPECT_EQ(table.columns[0].cellText(1), "Doe");
  EXPECT_TRUE(table.columns[0].isMissingAt(2));
  EXPECT_EQ(table.columns[1].cellText(0), "said \"hi\"");
  EXPECT_EQ(table.columns[1].cellText(1), "two\nlines");
  EXPECT_EQ(table.columns[2].type, ColumnType::kNumeric);
  EXPECT_EQ(table.columns[2].numbers, (std::vector<double>{1, 2, 3}));
}

TEST(CsvReader, ByteOrderMarkDelimiterBlankLinesAndMissingFinalNewline) {
  CsvOptions options;
  options.delimiter = ';';
  const CsvTable table = parseOk(
      "\xEF\xBB\xBF"
      "a;b\n\n1,5;x\n\r\n2;y",
      options);
  ASSERT_EQ(table.rowCount, 2);
  EXPECT_EQ(table.columns[0].name, "a");
  EXPECT_EQ(table.columns[0].type, ColumnType::kText);  // "1,5" is not a number
  EXPECT_EQ(table.columns[1].cellText(1), "y");
}

TEST(CsvReader, ErrorsNameFileLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a,b,c\n1,2,3\n1,2\n", "data.csv:3: row has 2 fields, header has 3"},
      // The row starts on line 3; its quoted field spans line 4.
      {"a,b\n1,2\n\"x\ny\",2,3\n", "data.csv:3: row has 3 fields, header has 2"},
      {"a,b\n1,2\n3,\"open\n4,5\n",
       "data.csv:3: column 2: unterminated quoted field starting "
       "at line 3"},
      {"a,b\n\"x\"y,2\n", "data.csv:2: column 1: unexpected character 'y' after a closing quote"},
      {"a,a\n1,2\n", "data.csv:1: duplicate column name 'a'"},
      {"a,,c\n", "data.csv:1: column 2 has an empty name"},
      {"", "data.csv: no header row"},
      {"g\n\xC3\x28\n", "data.csv:2: column 1 (g): text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CsvTable table;
    const InputStatus status = parseCsvText(c.text, "data.csv", {}, &table);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(CsvReader, RowsEndedByLoneCarriageReturnsOutnumberTheLineFeeds) {
  const CsvTable table = parseOk("a,b\r1,x\r2,y\r\n3,z\r4,w\n");
  ASSERT_EQ(table.rowCount, 4);
  EXPECT_EQ(table.columns[0].numbers, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(table.columns[1].cellText(3), "w");
}

// A random CSV text: numbers, missing tokens, texts, quoted fields with delimiters, quotes and
// line breaks, blank lines, CRLF and LF endings; column `textColumn` turns text at `textRow`.
std::string randomCsv(std::mt19937_64& random, int rows, int textColumn, int textRow) {
  std::string text = "id,x,\"quoted, name\",g,y\n";
  const char* words[] = {"alpha", "beta", "\"two\nlines\"", "\"say \"\"hi\"\"\"", "\"a,b\""};
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < 5; ++c) {
      if (c > 0) text += ',';
      const uint64_t pick = random() % 100;
      if (c == textColumn && row == textRow) {
        text += "level";
      } else if (pick < 5) {
        text += (pick < 2 ? "" : (pick < 4 ? "NA" : "."));
      } else if (c == 2) {
        text += words[random() % 5];
      } else if (c == 3 && pick < 20) {
        text += "\"" + std::to_string(random() % 7) + "\"";
      } else {
        const double value = static_cast<double>(random() % 2000000) / 1000.0 - 1000.0;
        text += std::to_string(value).substr(0, 3 + random() % 9);
      }
    }
    const uint64_t end = random() % 10;
    text += end == 0 ? "\r\n" : (end == 1 ? "\n\n" : "\n");
  }
  return text;
}

void expectSameTable(const CsvTable& actual, const CsvTable& expected) {
  ASSERT_EQ(actual.rowCount, expected.rowCount);
  ASSERT_EQ(actual.columns.size(), expected.columns.size());
  for (size_t c = 0; c < expected.columns.size(); ++c) {
    SCOPED_TRACE(expected.columns[c].name);
    const CsvColumn& a = actual.columns[c];
    const CsvColumn& e = expected.columns[c];
    EXPECT_EQ(a.name, e.name);
    ASSERT_EQ(a.type, e.type);
    ASSERT_EQ(a.numbers.size(), e.numbers.size());
    // memcmp is undefined for the null data() of empty vectors.
    if (!e.numbers.empty()) {
      EXPECT_EQ(std::memcmp(a.numbers.data(), e.numbers.data(), sizeof(double) * e.numbers.size()),
                0);
    }
    EXPECT_EQ(a.textIds, e.textIds);
    EXPECT_EQ(a.dictionary, e.dictionary);
  }
}

TEST(CsvReader, ChunksOnThreadsGiveTheTableOfOneThread) {
  // Every text is read whole on one thread and in chunks of any size on as many threads as the
  // host offers: the boundaries fall in numbers, quoted line breaks, blank lines and CRLF pairs,
  // and the column that turns text does so before, in and after each chunk.
  std::mt19937_64 random(20261215);
  CsvOptions single;
  single.threads = 1;
  CsvOptions chunked;
  chunked.minChunkBytes = 1;
  for (int trial = 0; trial < 60; ++trial) {
    const int rows = 1 + static_cast<int>(random() % 400);
    const int textColumn = static_cast<int>(random() % 6);  // 5: no column turns text
    const int textRow = static_cast<int>(random() % rows);
    const std::string text = randomCsv(random, rows, textColumn, textRow);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const CsvTable expected = parseOk(text, single);
    const CsvTable actual = parseOk(text, chunked);
    expectSameTable(actual, expected);
  }
}

TEST(CsvReader, ChunksOnThreadsGiveTheMessagesOfOneThread) {
  std::mt19937_64 random(7);
  CsvOptions chunked;
  chunked.minChunkBytes = 1;
  const std::string good = randomCsv(random, 200, 5, 0);
  const std::string faults[] = {"1,2,3\n", "1,2,3,4,\"open\n", "\xC3\x28,1,2,3,4\n"};
  for (const std::string& fault : faults) {
    for (const std::string& text :
         {good + fault + good, fault + good + good, good + good + fault}) {
      CsvTable single;
      CsvTable threads;
      const InputStatus one = parseCsvText(text, "data.csv", {.threads = 1}, &single);
      const InputStatus many = parseCsvText(text, "data.csv", chunked, &threads);
      ASSERT_FALSE(one.ok());
      EXPECT_EQ(many.message(), one.message());
    }
  }
}

TEST(CsvReader, NotANumberIsMissingAndInfinityANumber) {
  CsvTable table;
  ASSERT_TRUE(
      parseCsvText("x,g\n1,NaN\nNaN,a\n nan ,b\ninf,c\n-Infinity,d\n+INF,e\n", "n.csv", {}, &table)
          .ok());
  const CsvColumn& x = table.columns[0];
  ASSERT_TRUE(x.isNumeric());
  EXPECT_EQ(x.numbers[0], 1.0);
  EXPECT_TRUE(isMissing(x.numbers[1]));
  EXPECT_TRUE(isMissing(x.numbers[2]));
  EXPECT_EQ(x.numbers[3], std::numeric_limits<double>::infinity());
  EXPECT_EQ(x.numbers[4], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(x.numbers[5], std::numeric_limits<double>::infinity());
  // In a text column NaN is missing too; "inf" stays a number only where the column is numeric.
  EXPECT_TRUE(table.columns[1].isMissingAt(0));
  double value;
  EXPECT_FALSE(parseNumberCell("inf", &value));  // options still take finite numbers only
  EXPECT_FALSE(parseInfinityCell("infinite", &value));
}

// Found by fuzzing: a row asked for twice got its line only once.
TEST(CsvReader, RowsAreFoundAgainOnTheirLines) {
  const std::string text =
      "\xEF\xBB\xBFid,note\n"  // line 1: header after a byte-order mark
      "1,a\n"                  // line 2: row 0
      "\n"                     // line 3: blank
      "2,\"two\nlines\"\r\n"   // lines 4-5: row 1
      "3,c\n";                 // line 6: row 2
  const int64_t rows[] = {0, 1, 1, 2, 7};
  EXPECT_EQ(rowLinesInText(text, ',', rows), (std::vector<int64_t>{2, 4, 4, 6, 0}));
  const int64_t last[] = {2};
  EXPECT_EQ(rowLinesInText("id;v\n1;2\n2;3\n3;4", ';', last), (std::vector<int64_t>{4}));
}

TEST(CsvReader, ReadsAFile) {
  const std::string path = ::testing::TempDir() + "csv_reader_test.csv";
  {
    std::ofstream file(path, std::ios::binary);
    file << "y,x\r\n1,0.25\r\n0,NA\r\n";
  }
  CsvTable table;
  ASSERT_TRUE(readCsvFile(path, {}, &table).ok());
  EXPECT_EQ(table.source, path);
  ASSERT_EQ(table.rowCount, 2);
  EXPECT_EQ(table.columns[1].numbers[0], 0.25);
  EXPECT_TRUE(isMissing(table.columns[1].numbers[1]));
  std::remove(path.c_str());

  const InputStatus missing = readCsvFile(path, {}, &table);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("cannot open " + path + ": ", 0), 0u) << missing.message();
}

}  // namespace
}  // namespace clustfit::cli
