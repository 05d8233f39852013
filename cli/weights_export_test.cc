// The weights file: the input columns as read (numbers in their shortest text, text quoted when
// it holds a separator or a quote), then ip_weight, empty for rows without a weight. Values that
// repeat from row to row, as subject-level covariates and subject weights do, next to ones that
// differ only in sign or in the last bit.
#include "cli/weights_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

TEST(WriteWeights, WritesTheInputColumnsAndTheWeights) {
  const std::string input =
      "id,x,name\n"
      "1,0.1,a\n"
      "1,0.1,\"b,c\"\n"
      "1,0.10000000000000002,\"say \"\"hi\"\"\"\n"
      "2,100000,d\n"
      "2,,d\n"
      "3,-2.5,e\n"
      "3,2.5,e\n";
  CsvTable table;
  ASSERT_TRUE(parseCsvText(input, "weights", CsvOptions{}, &table).ok());
  const double none = missingValue();
  const std::vector<double> weights = {0.5, 0.5, 0.5, none, 2.0, 1.25, 1.25};
  const std::string path = ::testing::TempDir() + "weights_export_test.csv";
  ASSERT_TRUE(writeWeights(path, table, weights).ok());
  std::ifstream file(path, std::ios::binary);
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_EQ(written.str(),
            "id,x,name,ip_weight\n"
            "1,0.1,a,0.5\n"
            "1,0.1,\"b,c\",0.5\n"
            "1,0.10000000000000002,\"say \"\"hi\"\"\",0.5\n"
            "2,1e+05,d,\n"
            "2,,d,2\n"
            "3,-2.5,e,1.25\n"
            "3,2.5,e,1.25\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace clustfit::cli
