// Computed continuous terms of a formula, written I(expr): arithmetic over numeric columns and
// numbers with + - * / ^, parentheses, unary minus and log, exp, sqrt, abs. A term's value in a
// row is missing when one of its inputs is missing or not finite; a value that cannot be
// computed (log of a negative number, division by zero, overflow) is missing as well and the row
// is remembered, so that the notes can say why it was left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/input_status.h"

namespace clustfit::cli {

// A parsed expression: a tree of nodes, the root last.
class Expression {
 public:
  // Parses `text`; a failure carries the 0-based character position in `text`.
  static InputStatus parse(std::string_view text, Expression* out);

  // The variables the expression reads, each once, in order of first appearance.
  const std::vector<std::string>& variables() const { return variables_; }
  // The value for `values` (one per variables() entry); NaN or infinite when it cannot be
  // computed.
  double evaluate(const double* values) const;

 private:
  enum class Op : int32_t { kNumber, kVariable, kAdd, kSub, kMul, kDiv, kPow, kNeg, kCall };
  enum class Function : int32_t { kLog, kExp, kSqrt, kAbs };
  struct Node {
    Op op = Op::kNumber;
    double number = 0;     // kNumber
    int32_t variable = 0;  // kVariable: index in variables_
    Function function = Function::kLog;
    int32_t left = -1;  // operand indexes in nodes_
    int32_t right = -1;
  };
  friend class ExpressionParser;

  double evaluateNode(int32_t index, const double* values) const;

  std::vector<Node> nodes_;
  std::vector<std::string> variables_;
};

// One I(...) term of a formula: its name as written ("I(agec^2)") and the expression inside.
struct ComputedTerm {
  std::string name;
  std::string expression;
  std::vector<std::string> inputs;  // the expression's variables
};

// The rows of one computed column whose inputs were all present and finite but whose value is
// not a finite number.
struct ComputedFailures {
  std::string name;
  std::vector<int64_t> rows;  // ascending
};

// Appends to `table` one numeric column per term, named as the term. Fails (a message naming the
// term) when an input is not a column, is a text column, or a column of that name exists.
InputStatus addComputedColumns(const std::vector<ComputedTerm>& terms,
                               CsvTable* table,
                               std::vector<ComputedFailures>* failures);

}  // namespace clustfit::cli
