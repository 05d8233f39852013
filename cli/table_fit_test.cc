// fitTable over a table whose numeric columns are borrowed (arrays held elsewhere) gives the
// same tables, messages and per-observation statistics as over the same table owning its numbers.
#include "cli/table_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/render.h"

namespace clustfit::cli {
namespace {

// Eight clusters of four counts, a two-level group, a covariate with one missing cell.
std::string countsCsv() {
  std::string text = "id,grp,x,y\n";
  for (int id = 1; id <= 8; ++id) {
    for (int t = 0; t < 4; ++t) {
      const int row = (id - 1) * 4 + t;
      const std::string x = row == 9 ? "." : std::to_string(0.25 * t + 0.1 * id);
      const int y = (id * 7 + t * 3) % 5 + (id % 2 == 0 ? 2 : 0);
      text += std::to_string(id) + "," + (id % 3 == 0 ? "a" : "b") + "," + x + "," +
              std::to_string(y) + "\n";
    }
  }
  return text;
}

RequestArgs poissonRequest() {
  RequestArgs args;
  args.model = "y ~ grp + x";
  args.dist = "poisson";
  args.subjectLists = {"id"};
  args.corr = "exch";
  args.scoreTests = true;
  return args;
}

TEST(TableFit, BorrowedColumnsFitLikeOwnedOnes) {
  CsvTable owned;
  ASSERT_TRUE(parseCsvText(countsCsv(), "counts.csv", {}, &owned).ok());
  CsvTable borrowed = owned;
  std::vector<std::vector<double>> storage;
  storage.reserve(borrowed.columns.size());
  for (CsvColumn& column : borrowed.columns) {
    if (!column.isNumeric()) continue;
    storage.push_back(std::move(column.numbers));
    column.numbers.clear();
    column.borrowed = storage.back();
  }

  const TableFit fromOwned = fitTable(owned, poissonRequest(), /*observationStats=*/true);
  const TableFit fromBorrowed = fitTable(borrowed, poissonRequest(), /*observationStats=*/true);
  ASSERT_TRUE(fromOwned.input.ok()) << fromOwned.input.message();
  ASSERT_TRUE(fromBorrowed.input.ok()) << fromBorrowed.input.message();
  EXPECT_EQ(fromOwned.output.status, 0);
  EXPECT_EQ(renderJson(fromBorrowed.output), renderJson(fromOwned.output));

  const auto& stats = fromBorrowed.products.observationStats;
  ASSERT_EQ(stats.size(), 32u);
  EXPECT_TRUE(std::isnan(stats[9][0]));  // the row with the missing covariate
  for (size_t row = 0; row < stats.size(); ++row) {
    for (size_t k = 0; k < stats[row].size(); ++k) {
      const double a = stats[row][k];
      const double b = fromOwned.products.observationStats[row][k];
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << row << ", " << k;
    }
  }
  // The covariance is over the estimable columns (the last group level is aliased): 3 x 3.
  EXPECT_EQ(fromBorrowed.products.estimates.activeColumns, "1101");
  EXPECT_EQ(fromBorrowed.products.estimates.empiricalCovariance.size(), 9u);
}

TEST(TableFit, BadRequestFailsBeforeTheEngine) {
  CsvTable table;
  ASSERT_TRUE(parseCsvText(countsCsv(), "counts.csv", {}, &table).ok());
  RequestArgs args = poissonRequest();
  args.dist = "bogus";
  const TableFit fit = fitTable(table, args, /*observationStats=*/false);
  ASSERT_FALSE(fit.input.ok());
  EXPECT_NE(fit.input.message().find("--dist bogus"), std::string::npos);
  EXPECT_TRUE(fit.output.tables.empty());
}

}  // namespace
}  // namespace clustfit::cli
