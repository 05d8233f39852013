// The lines the notes name, looked up in a file of several hundred KiB (so that the lookup
// reads more than its first prefix) with quoted fields that break lines, a blank line and a
// BOM: the file gives the lines that counting them in the whole text gives.
#include "cli/row_notes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

TEST(DataLines, FileLinesMatchTheWholeText) {
  std::string text = "\xEF\xBB\xBFid,note,y\n";
  std::vector<int64_t> expected;  // the line of every row, counted while writing
  int64_t line = 2;
  for (int64_t row = 0; row < 20000; ++row) {
    expected.push_back(line);
    if (row % 97 == 5) {
      // A note over three lines, long enough to straddle a prefix's end now and then.
      text += std::to_string(row) + ",\"first\nsecond, " + std::string(40, 'z') + "\nthird\",1\n";
      line += 3;
    } else {
      text += std::to_string(row) + ",plain text of the row,0\n";
      line += 1;
    }
    if (row == 100) {
      text += "\n";
      line += 1;
    }
  }
  const std::string path = ::testing::TempDir() + "row_notes_lines.csv";
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  const DataLines inFile{path, "", ','};
  const DataLines inText{"", text, ','};
  const std::vector<std::vector<int64_t>> cases = {
      {0, 1, 2}, {5, 102, 103}, {3000, 3001}, {9000, 15005, 19999}, {19999}, {20000}, {}};
  for (const std::vector<int64_t>& rows : cases) {
    const std::vector<int64_t> lines = inFile.lines(rows);
    EXPECT_EQ(lines, inText.lines(rows));
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t want = rows[i] < 20000 ? expected[static_cast<size_t>(rows[i])] : 0;
      EXPECT_EQ(lines[i], want) << "row " << rows[i];
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace clustfit::cli
