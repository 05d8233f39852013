// Expression parsing (recursive descent) and evaluation of computed terms. Grammar, loosest
// binding first:
//   sum     := product {('+'|'-') product}
//   product := unary {('*'|'/') unary}
//   unary   := ('-'|'+') unary | power
//   power   := primary ['^' unary]          (right-associative; -x^2 is -(x^2))
//   primary := number | name | function '(' sum ')' | '(' sum ')'
// Nesting is bounded so that no input can exhaust the stack.
#include "cli/computed_terms.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "include/clustfit/status.h"

namespace clustfit::cli {

namespace {

// Turns a term's text into a flat array of nodes and applies it row by row to append a computed
// column to a table. The parse methods share one cursor and one node list, and each hands back the
// index of the node it built. Operands are appended before the node that uses them, so the last
// node is the root, where evaluation starts. addComputedColumns ties the steps together: it parses
// a term, resolves its variables to columns in slot order, then evaluates once per row. Depth 100
// is still accepted, so 100 nested parentheses parse and one more is an error.
constexpr int kMaxNesting = 100;

// Bytes from 0x80 up count as letters, so UTF-8 names need no backquotes. The parameter is
// unsigned because a plain char may be signed, which would make that comparison fail; callers cast
// first.
bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c >= 0x80;
}

bool isNameByte(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

class ExpressionParser {
 public:
  ExpressionParser(std::string_view text, Expression* out) : text_(text), out_(out) {}

  // parseSum stops at the first token it cannot use, so leftover text is an error here: "a b"
  // parses a and then reports 'b'.
  InputStatus run() {
    int32_t root = -1;
    if (InputStatus status = parseSum(0, &root); !status.ok()) return status;
    skipBlanks();
    if (pos_ < text_.size()) return unexpected();
    return InputStatus();
  }

 private:
  InputStatus errorAt(const std::string& what, size_t byteOffset) const {
    return errorAtByte(text_, what, byteOffset);
  }

  InputStatus unexpected() const {
    if (pos_ >= text_.size()) return errorAt("unexpected end of expression", pos_);
    // Takes in the UTF-8 continuation bytes (10xxxxxx) that follow, so the message quotes a whole
    // character and not a fragment of one.
    size_t length = 1;
    while (pos_ + length < text_.size() &&
           (static_cast<unsigned char>(text_[pos_ + length]) & 0xC0) == 0x80) {
      ++length;
    }
    return errorAt("unexpected '" + std::string(text_.substr(pos_, length)) + "'", pos_);
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Blanks are consumed even when the symbol does not match, so after a failed take the cursor
  // stands on the next token, which is where unexpected() then points.
  bool take(char symbol) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == symbol) {
      ++pos_;
      return true;
    }
    return false;
  }

  int32_t add(Expression::Node node) {
    out_->nodes_.push_back(node);
    return static_cast<int32_t>(out_->nodes_.size() - 1);
  }

  // Also builds kNeg, with right = -1; evaluation returns for that operator before it reads the
  // right operand.
  int32_t binary(Expression::Op op, int32_t left, int32_t right) {
    Expression::Node node;
    node.op = op;
    node.left = left;
    node.right = right;
    return add(node);
  }

  // The loop folds each new operand into the tree built so far, which makes the operators
  // left-associative: 8-3-2 becomes (8-3)-2 = 3. Depth is passed on unchanged, since it grows only
  // through parentheses, calls, signs and exponents.
  InputStatus parseSum(int depth, int32_t* node) {
    if (depth > kMaxNesting) return errorAt("expression nested too deeply", pos_);
    if (InputStatus status = parseProduct(depth, node); !status.ok()) return status;
    for (;;) {
      const bool plus = take('+');
      if (!plus && !take('-')) return InputStatus();
      int32_t right = -1;
      if (InputStatus status = parseProduct(depth, &right); !status.ok()) return status;
      *node = binary(plus ? Expression::Op::kAdd : Expression::Op::kSub, *node, right);
    }
  }

  InputStatus parseProduct(int depth, int32_t* node) {
    if (InputStatus status = parseUnary(depth, node); !status.ok()) return status;
    for (;;) {
      const bool times = take('*');
      if (!times && !take('/')) return InputStatus();
      int32_t right = -1;
      if (InputStatus status = parseUnary(depth, &right); !status.ok()) return status;
      *node = binary(times ? Expression::Op::kMul : Expression::Op::kDiv, *node, right);
    }
  }

  InputStatus parseUnary(int depth, int32_t* node) {
    if (depth > kMaxNesting) return errorAt("expression nested too deeply", pos_);
    // A leading plus adds no node but still counts as a nesting level, because it recurses.
    if (take('+')) return parseUnary(depth + 1, node);
    if (take('-')) {
      int32_t operand = -1;
      // The operand is parsed as a unary, which takes in a following '^' before the negation is
      // built, so -2^2 gives -4.
      if (InputStatus status = parseUnary(depth + 1, &operand); !status.ok()) return status;
      *node = binary(Expression::Op::kNeg, operand, -1);
      return InputStatus();
    }
    if (InputStatus status = parsePrimary(depth, node); !status.ok()) return status;
    if (!take('^')) return InputStatus();
    int32_t exponent = -1;
    // Parsing the exponent as a unary admits a sign, as in 2^-3, and lets it absorb further
    // powers: 2^3^2 is 2^(3^2) = 512.
    if (InputStatus status = parseUnary(depth + 1, &exponent); !status.ok()) return status;
    *node = binary(Expression::Op::kPow, *node, exponent);
    return InputStatus();
  }

  InputStatus parseNumber(int32_t* node) {
    const size_t begin = pos_;
    size_t p = pos_;
    while (p < text_.size() && ((text_[p] >= '0' && text_[p] <= '9') || text_[p] == '.')) ++p;
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      // The exponent is taken only if a digit follows. In "2e" the number ends after 2, and the
      // 'e' is left for the caller to reject.
      if (q < text_.size() && text_[q] >= '0' && text_[q] <= '9') {
        while (q < text_.size() && text_[q] >= '0' && text_[q] <= '9') ++q;
        p = q;
      }
    }
    Expression::Node number;
    const auto result = std::from_chars(text_.data() + begin, text_.data() + p, number.number);
    // The scan above accepts any run of digits and dots, so the end pointer must be checked: for
    // "1.2.3" the conversion stops after "1.2". A literal too large for a double, such as 1e999,
    // fails here as well.
    if (result.ec != std::errc() || result.ptr != text_.data() + p ||
        !std::isfinite(number.number)) {
      return errorAt("malformed number '" + std::string(text_.substr(begin, p - begin)) + "'",
                     begin);
    }
    pos_ = p;
    *node = add(number);
    return InputStatus();
  }

  // Expects the cursor on a backquote or a name start, so an unquoted name has at least one byte.
  // Between backquotes every byte up to the next backquote is taken literally, with no escape,
  // which lets a name hold blanks or operators.
  InputStatus parseName(std::string* name, bool* quoted) {
    *quoted = text_[pos_] == '`';
    if (*quoted) {
      const size_t close = text_.find('`', pos_ + 1);
      if (close == std::string_view::npos) {
        return errorAt("unterminated backquoted name starting", pos_);
      }
      if (close == pos_ + 1) return errorAt("empty backquoted name", pos_);
      *name = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return InputStatus();
    }
    size_t end = pos_;
    while (end < text_.size() && isNameByte(static_cast<unsigned char>(text_[end]))) ++end;
    *name = std::string(text_.substr(pos_, end - pos_));
    pos_ = end;
    return InputStatus();
  }

  InputStatus parsePrimary(int depth, int32_t* node) {
    skipBlanks();
    if (pos_ >= text_.size()) return unexpected();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '(') {
      ++pos_;
      if (InputStatus status = parseSum(depth + 1, node); !status.ok()) return status;
      return take(')') ? InputStatus() : unexpected();
    }
    // Must come before the name test, because a dot can also start a name: ".5" is a number, ".x"
    // a name.
    if ((c >= '0' && c <= '9') ||
        (c == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9')) {
      return parseNumber(node);
    }
    if (!isNameStart(c) && c != '`') return unexpected();
    const size_t begin = pos_;
    std::string name;
    bool quoted = false;
    if (InputStatus status = parseName(&name, &quoted); !status.ok()) return status;
    skipBlanks();
    // A name is a call only when it is unquoted and followed by '('. Thus log alone is a variable,
    // and a backquoted name is a variable even if it spells a function.
    if (!quoted && pos_ < text_.size() && text_[pos_] == '(') {
      static constexpr std::pair<const char*, Expression::Function> kFunctions[] = {
          {"log", Expression::Function::kLog},
          {"exp", Expression::Function::kExp},
          {"sqrt", Expression::Function::kSqrt},
          {"abs", Expression::Function::kAbs},
      };
      const auto* found = std::find_if(std::begin(kFunctions),
                                       std::end(kFunctions),
                                       [&](const auto& entry) { return name == entry.first; });
      if (found == std::end(kFunctions)) {
        return errorAt("unknown function '" + name + "' (use log, exp, sqrt or abs)", begin);
      }
      ++pos_;
      int32_t argument = -1;
      if (InputStatus status = parseSum(depth + 1, &argument); !status.ok()) return status;
      if (!take(')')) return unexpected();
      Expression::Node call;
      call.op = Expression::Op::kCall;
      call.function = found->second;
      call.left = argument;
      *node = add(call);
      return InputStatus();
    }
    std::vector<std::string>& variables = out_->variables_;
    auto at = std::find(variables.begin(), variables.end(), name);
    // Repeated uses share one slot, so x*x reads slot 0 twice. The slot is also the index into the
    // values passed to evaluate.
    if (at == variables.end()) at = variables.insert(variables.end(), name);
    Expression::Node variable;
    variable.op = Expression::Op::kVariable;
    variable.variable = static_cast<int32_t>(at - variables.begin());
    *node = add(variable);
    return InputStatus();
  }

  std::string_view text_;
  Expression* out_;
  size_t pos_ = 0;
};

// Parses into a local object and moves it out only on success, so a failure leaves *out as it was.
InputStatus Expression::parse(std::string_view text, Expression* out) {
  Expression expression;
  ExpressionParser parser(text, &expression);
  if (InputStatus status = parser.run(); !status.ok()) return status;
  *out = std::move(expression);
  return InputStatus();
}

// Leaves and one-operand nodes return from the first switch; the other operators go on to evaluate
// both operands.
double Expression::evaluateNode(int32_t index, const double* values) const {
  const Node& node = nodes_[static_cast<size_t>(index)];
  switch (node.op) {
    case Op::kNumber:
      return node.number;
    case Op::kVariable:
      return values[node.variable];
    case Op::kNeg:
      return -evaluateNode(node.left, values);
    case Op::kCall: {
      const double x = evaluateNode(node.left, values);
      switch (node.function) {
        case Function::kLog:
          // The comparison is false for NaN too, so a NaN argument gives NaN, as do zero and
          // negative ones.
          return x > 0 ? std::log(x) : std::nan("");
        case Function::kExp:
          return std::exp(x);
        case Function::kSqrt:
          return x >= 0 ? std::sqrt(x) : std::nan("");
        case Function::kAbs:
          return std::fabs(x);
      }
      return std::nan("");
    }
    default:
      break;
  }
  const double a = evaluateNode(node.left, values);
  const double b = evaluateNode(node.right, values);
  switch (node.op) {
    case Op::kAdd:
      return a + b;
    case Op::kSub:
      return a - b;
    case Op::kMul:
      return a * b;
    case Op::kDiv:
      // Division by zero gives NaN, not an infinity; 0/0 and 1/0 are treated alike.
      return b != 0 ? a / b : std::nan("");
    case Op::kPow:
      // The result can be infinite, as for 0^-1; addComputedColumns turns that into a missing
      // value.
      return std::pow(a, b);
    default:
      return std::nan("");
  }
}

double Expression::evaluate(const double* values) const {
  if (nodes_.empty()) return std::nan("");
  return evaluateNode(static_cast<int32_t>(nodes_.size() - 1), values);
}

// Terms are handled in order, and each new column is visible to the next ones: a repeated term
// name is rejected, and a later term may read an earlier one by its backquoted name. An error
// returns at once and leaves the columns of earlier terms in the table.
InputStatus addComputedColumns(const std::vector<ComputedTerm>& terms,
                               CsvTable* table,
                               std::vector<ComputedFailures>* failures) {
  for (const ComputedTerm& term : terms) {
    if (table->findColumn(term.name) >= 0) {
      return InputStatus::error(term.name + ": the data file has a column of that name");
    }
    Expression expression;
    if (InputStatus status = Expression::parse(term.expression, &expression); !status.ok()) {
      return InputStatus::error(term.name + ": " + status.message());
    }
    std::vector<const double*> inputs;
    for (const std::string& name : expression.variables()) {
      const int32_t column = table->findColumn(name);
      if (column < 0) {
        return InputStatus::error(term.name + ": unknown variable '" + name +
                                  "' (not a column of " + table->source + ")");
      }
      const CsvColumn& data = table->columns[static_cast<size_t>(column)];
      if (!data.isNumeric()) {
        return InputStatus::error(term.name + ": variable '" + name + "' is not numeric");
      }
      // Pushed in variables() order, so inputs[i] feeds slot i of the expression.
      inputs.push_back(data.values().data());
    }
    CsvColumn computed;
    computed.name = term.name;
    computed.numbers.resize(static_cast<size_t>(table->rowCount));
    ComputedFailures failed{term.name, {}};
    std::vector<double> values(inputs.size());
    for (int64_t row = 0; row < table->rowCount; ++row) {
      // Stays true for an expression without variables, which is then evaluated in every row.
      bool present = true;
      for (size_t i = 0; i < inputs.size(); ++i) {
        values[i] = inputs[i][static_cast<size_t>(row)];
        present &= !isMissing(values[i]) && std::isfinite(values[i]);
      }
      double value = missingValue();
      if (present) {
        value = expression.evaluate(values.data());
        // Only rows with complete inputs get here, so a row that is missing because of its inputs
        // is not listed as a failure.
        if (!std::isfinite(value)) {
          value = missingValue();
          failed.rows.push_back(row);
        }
      }
      computed.numbers[static_cast<size_t>(row)] = value;
    }
    // Appending can reallocate the column vector, so it waits until the row loop is done with the
    // input pointers; the next term looks its inputs up afresh.
    table->columns.push_back(std::move(computed));
    // Adds an entry for each term, even one with no failed rows, so entries follow the order of
    // the terms.
    if (failures != nullptr) failures->push_back(std::move(failed));
  }
  return InputStatus();
}

}  // namespace clustfit::cli
