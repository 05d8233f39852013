/*
 * Exercises arithmetic expressions and the table columns computed from them. The expression tests
 * parse a text, fill an array with one value per name from variables(), and evaluate against it.
 * The column tests parse a short CSV text into a table, add terms to it (column name, expression
 * text, input names), then check the stored numbers, the failed rows or the exact message.
 */
#include "cli/computed_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

TEST(ComputedTerms, ExpressionsFollowArithmeticPrecedence) {
  // Values at x = 3, z = -2.
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"x^2", 9.0},
      {"-x^2", -9.0},      // the power binds tighter than the sign
      {"2^x^2", 512.0},    // right-associative: 2^(3^2)
      {"x - z - 1", 4.0},  // left-associative
      {"x / z / 2", -0.75},
      {"1 + x * z", -5.0},
      {"(1 + x) * z", -8.0},
      {"x^-1", 1.0 / 3.0},
      {"log(x)", std::log(3.0)},
      {"exp(z)", std::exp(-2.0)},
      {"sqrt(x + 1)", 2.0},
      {"abs(z) * .5", 1.0},
      {"1.5e1 + 2E-1", 15.2},
      {"--x", 3.0},
      {"x*x*x - x^3", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expression expression;
    const InputStatus status = Expression::parse(c.text, &expression);
    ASSERT_TRUE(status.ok()) << status.message();
    std::vector<double> values;
    // evaluate() gets bare numbers without names, so they must stand in the order variables()
    // gives: x becomes 3, any other name -2.
    for (const std::string& name : expression.variables()) values.push_back(name == "x" ? 3 : -2);
    EXPECT_DOUBLE_EQ(expression.evaluate(values.data()), c.expected);
  }
}

TEST(ComputedTerms, ValuesThatCannotBeComputedAreNotFinite) {
  // At x = 3 and z = -2 these give NaN (log, square root and half power of -2) or infinity (1/0,
  // and exp(3000) overflowing).
  const char* const texts[] = {
      "log(x)", "log(z)", "sqrt(z)", "1 / (x - 3)", "z^0.5", "exp(x*1000)"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Expression expression;
    ASSERT_TRUE(Expression::parse(text, &expression).ok());
    std::vector<double> values;
    for (const std::string& name : expression.variables()) values.push_back(name == "x" ? 3 : -2);
    // The log of 3 is finite, so this text needs another input: at 0 it gives minus infinity.
    if (std::string(text) == "log(x)") {
      values[0] = 0;
    }
    EXPECT_FALSE(std::isfinite(expression.evaluate(values.data())));
  }
}

TEST(ComputedTerms, DeepNestingIsRefusedNotRecursedInto) {
  // The parentheses balance, so depth alone is wrong with this text.
  const std::string deep = std::string(5000, '(') + "x" + std::string(5000, ')');
  Expression expression;
  const InputStatus status = Expression::parse(deep, &expression);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("nested too deeply"), std::string::npos);
  const std::string signs = std::string(5000, '-') + "x";
  EXPECT_FALSE(Expression::parse(signs, &expression).ok());
}

TEST(ComputedTerms, ColumnsHoldValuesMissingAndFailedRows) {
  CsvTable table;
  // Column g keeps the second row: without it the row with no x would be a blank line, which the
  // reader skips.
  ASSERT_TRUE(parseCsvText("x,g\n4,a\n,b\n-1,c\n0,d\nInf,e\n", "t.csv", CsvOptions{}, &table).ok());
  std::vector<ComputedFailures> failures;
  ASSERT_TRUE(addComputedColumns(
                  {{"I(log(x))", "log(x)", {"x"}}, {"I(x^2)", "x^2", {"x"}}}, &table, &failures)
                  .ok());
  const CsvColumn& logs = table.columns[static_cast<size_t>(table.findColumn("I(log(x))"))];
  ASSERT_EQ(logs.numbers.size(), 5u);
  EXPECT_DOUBLE_EQ(logs.numbers[0], std::log(4.0));
  // Rows 1 and 4 have no usable input; rows 2 and 3 are log(-1) and log(0), whose non-finite
  // results are stored as missing.
  for (const size_t row : {1, 2, 3, 4}) EXPECT_TRUE(isMissing(logs.numbers[row])) << row;
  const CsvColumn& squares = table.columns[static_cast<size_t>(table.findColumn("I(x^2)"))];
  EXPECT_EQ(squares.numbers[2], 1.0);
  EXPECT_EQ(squares.numbers[3], 0.0);
  // One entry per term, in the order of the terms, even for x^2, where no row failed.
  ASSERT_EQ(failures.size(), 2u);
  // A missing or infinite input is a missing value, not a failure to compute.
  EXPECT_EQ(failures[0].rows, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(failures[1].rows.empty());
}

TEST(ComputedTerms, InputsMustBeNumericColumns) {
  CsvTable table;
  ASSERT_TRUE(parseCsvText("x,g\n1,a\n", "t.csv", CsvOptions{}, &table).ok());
  struct Case {
    ComputedTerm term;
    const char* message;
  };
  const Case cases[] = {
      {{"I(g^2)", "g^2", {"g"}}, "I(g^2): variable 'g' is not numeric"},
      {{"I(w + 1)", "w + 1", {"w"}}, "I(w + 1): unknown variable 'w' (not a column of t.csv)"},
      {{"x", "x", {"x"}}, "x: the data file has a column of that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one table, so a refused term must leave no column behind that changes a
    // later message.
    const InputStatus status = addComputedColumns({c.term}, &table, nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
  }
}

}  // namespace
}  // namespace clustfit::cli
