// Recursive-descent parser of model formulas. Grammar, loosest binding first:
//   formula := response ['/' name] '~' sum
//   sum     := ['+'|'-'] item {('+'|'-') item}       item := '0' | '1' | cross
//   cross   := inter {'*' inter}                      inter := atom {':' atom}
//   atom    := name | 'C' '(' name ')' | 'I' '(' expression ')' | '(' sum ')'
// Every expression evaluates to an ordered list of terms. Nesting is bounded so that no input can
// exhaust the stack.
#include "cli/formula.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace clustfit::cli {
namespace {

constexpr int kMaxNesting = 100;
// Crossing multiplies terms; a formula is refused before the expansion grows past what can be
// fitted (each term is at least one column, and a fit's work grows with the square of the
// columns) or parsing takes noticeable time: a 10-way crossing already makes 1023 terms.
constexpr size_t kMaxTerms = 1000;

enum class TokenKind { kName, kNumber, kSymbol, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  size_t begin = 0;  // byte offsets in the formula text
  size_t end = 0;
  std::string text;  // name (backquotes removed), number or symbol
  bool quoted = false;
};

bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c >= 0x80;
}

// A term's identity: its variables sorted, so that "a:b" and "b:a" are the same term and "a:a"
// is not "a".
std::string termKey(const FormulaTerm& term) {
  // Names are sorted through pointers: copying a long crossed term's names for every key made
  // long crossings slow.
  std::vector<const std::string*> sorted;
  sorted.reserve(term.size());
  size_t length = 0;
  for (const std::string& name : term) {
    sorted.push_back(&name);
    length += name.size() + 1;
  }
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) {
    return *a < *b;
  });
  std::string key;
  key.reserve(length);
  for (const std::string* name : sorted) key.append(*name).push_back('\0');
  return key;
}

// Drops every term that repeats an earlier one; linear, as crossings make long lists.
void dropRepeats(std::vector<FormulaTerm>* list) {
  std::unordered_set<std::string> seen;
  seen.reserve(list->size());
  std::vector<FormulaTerm> kept;
  kept.reserve(list->size());
  for (FormulaTerm& term : *list) {
    if (seen.insert(termKey(term)).second) kept.push_back(std::move(term));
  }
  *list = std::move(kept);
}

// a:b of two terms: a's variables, then b's; a variable in both is crossed with itself.
FormulaTerm joinTerms(const FormulaTerm& a, const FormulaTerm& b) {
  FormulaTerm joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

std::vector<FormulaTerm> interact(const std::vector<FormulaTerm>& left,
                                  const std::vector<FormulaTerm>& right) {
  std::vector<FormulaTerm> result;
  for (const FormulaTerm& a : left) {
    for (const FormulaTerm& b : right) result.push_back(joinTerms(a, b));
  }
  dropRepeats(&result);
  return result;
}

class Parser {
 public:
  Parser(std::string_view text, Formula* out) : text_(text), out_(out) {}

  InputStatus run() {
    InputStatus status = advance();
    if (!status.ok()) return status;
    status = parseResponse();
    if (!status.ok()) return status;
    std::vector<FormulaTerm> terms;
    status = parseSum(/*depth=*/0, &terms);
    if (!status.ok()) return status;
    if (token_.kind != TokenKind::kEnd) return unexpected();
    out_->terms = std::move(terms);
    return InputStatus();
  }

 private:
  InputStatus errorAt(const std::string& what, size_t byteOffset) const {
    return errorAtByte(text_, what, byteOffset);
  }

  InputStatus unexpected() const {
    if (token_.kind == TokenKind::kEnd) return errorAt("unexpected end of formula", token_.begin);
    const std::string shown = token_.quoted ? "`" + token_.text + "`" : token_.text;
    return errorAt("unexpected '" + shown + "'", token_.begin);
  }

  bool isSymbol(char symbol) const {
    return token_.kind == TokenKind::kSymbol && token_.text[0] == symbol;
  }

  // Reads the next token into token_.
  InputStatus advance() {
    size_t p = pos_;
    while (p < text_.size() &&
           (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) {
      ++p;
    }
    token_ = Token();
    token_.begin = p;
    if (p >= text_.size()) {
      pos_ = p;
      return InputStatus();
    }
    const auto c = static_cast<unsigned char>(text_[p]);
    if (c == '`') {
      const size_t close = text_.find('`', p + 1);
      if (close == std::string_view::npos) {
        return errorAt("unterminated backquoted name starting", p);
      }
      if (close == p + 1) return errorAt("empty backquoted name", p);
      token_.kind = TokenKind::kName;
      token_.quoted = true;
      token_.text = std::string(text_.substr(p + 1, close - p - 1));
      pos_ = close + 1;
    } else if (isNameByte(c)) {
      size_t end = p;
      while (end < text_.size() && isNameByte(static_cast<unsigned char>(text_[end]))) ++end;
      token_.kind = (c >= '0' && c <= '9') ? TokenKind::kNumber : TokenKind::kName;
      token_.text = std::string(text_.substr(p, end - p));
      pos_ = end;
    } else if (std::string_view("~+-*:/()").find(static_cast<char>(c)) != std::string_view::npos) {
      token_.kind = TokenKind::kSymbol;
      token_.text = std::string(1, static_cast<char>(c));
      pos_ = p + 1;
    } else {
      // Bytes >= 0x80 are name bytes, so this character is ASCII.
      token_.kind = TokenKind::kSymbol;
      token_.text = std::string(1, static_cast<char>(c));
      return unexpected();
    }
    token_.end = pos_;
    return InputStatus();
  }

  void markClass(const std::string& name) {
    std::vector<std::string>& marked = out_->classMarked;
    if (std::find(marked.begin(), marked.end(), name) == marked.end()) marked.push_back(name);
  }

  // I(expression) whose 'I' is `first` and whose '(' is the current token: the term named as
  // written, its expression checked here and computed once the data are known.
  InputStatus parseComputed(const Token& first, std::string* name) {
    const size_t open = token_.begin;
    int depth = 0;
    size_t close = std::string_view::npos;
    for (size_t p = open; p < text_.size(); ++p) {
      if (text_[p] == '`') {
        p = text_.find('`', p + 1);
        if (p == std::string_view::npos) break;
      } else if (text_[p] == '(') {
        ++depth;
      } else if (text_[p] == ')' && --depth == 0) {
        close = p;
        break;
      }
    }
    if (close == std::string_view::npos) return errorAt("unclosed 'I('", first.begin);
    const std::string_view inner = text_.substr(open + 1, close - open - 1);
    Expression expression;
    if (InputStatus status = Expression::parse(inner, &expression); !status.ok()) {
      const int64_t position = characterPosition(text_, open + 1) + status.position();
      return InputStatus::error(
          "in " + std::string(text_.substr(first.begin, close + 1 - first.begin)) + ": " +
              status.message().substr(0, status.message().rfind(" at position ")) +
              " at position " + std::to_string(position),
          position);
    }
    *name = std::string(text_.substr(first.begin, close + 1 - first.begin));
    std::vector<ComputedTerm>& computed = out_->computed;
    if (std::none_of(computed.begin(), computed.end(), [&](const ComputedTerm& term) {
          return term.name == *name;
        })) {
      computed.push_back({*name, std::string(inner), expression.variables()});
    }
    pos_ = close + 1;
    return advance();
  }

  // A variable at the current token: a name, C(name), which also marks it class, or (when
  // `computed` allows it) I(expression).
  InputStatus parseVariable(std::string* name, bool computed = true) {
    if (token_.kind != TokenKind::kName) return unexpected();
    Token first = token_;
    InputStatus status = advance();
    if (!status.ok()) return status;
    if (!first.quoted && first.text == "I" && isSymbol('(')) {
      if (!computed) return errorAt("the response cannot be a computed term", first.begin);
      return parseComputed(first, name);
    }
    if (!first.quoted && first.text == "C" && isSymbol('(')) {
      status = advance();
      if (!status.ok()) return status;
      if (token_.kind != TokenKind::kName) {
        return token_.kind == TokenKind::kEnd ? unexpected()
                                              : errorAt("expected a variable name", token_.begin);
      }
      *name = token_.text;
      status = advance();
      if (!status.ok()) return status;
      if (!isSymbol(')')) return unexpected();
      markClass(*name);
      return advance();
    }
    *name = std::move(first.text);
    return InputStatus();
  }

  InputStatus parseResponse() {
    if (token_.kind != TokenKind::kName) {
      if (isSymbol('~')) return errorAt("missing response before '~'", token_.begin);
      return token_.kind == TokenKind::kEnd ? errorAt("empty formula", token_.begin) : unexpected();
    }
    InputStatus status = parseVariable(&out_->response, /*computed=*/false);
    if (!status.ok()) return status;
    if (isSymbol('/')) {
      status = advance();
      if (!status.ok()) return status;
      if (token_.kind != TokenKind::kName) return unexpected();
      status = parseVariable(&out_->trials, /*computed=*/false);
      if (!status.ok()) return status;
    }
    if (token_.kind == TokenKind::kEnd)
      return errorAt("missing '~' after the response", token_.begin);
    if (!isSymbol('~')) return unexpected();
    return advance();
  }

  InputStatus parseSum(int depth, std::vector<FormulaTerm>* result) {
    if (depth > kMaxNesting) return errorAt("formula nested too deeply", token_.begin);
    std::vector<FormulaTerm> added;
    std::vector<FormulaTerm> removed;
    bool plus = true;
    if (isSymbol('+') || isSymbol('-')) {
      plus = isSymbol('+');
      InputStatus status = advance();
      if (!status.ok()) return status;
    }
    for (;;) {
      if (token_.kind == TokenKind::kNumber) {
        // Only "1" and "0" mean something, and only outside parentheses.
        if (depth > 0 || (token_.text != "0" && token_.text != "1")) return unexpected();
        out_->intercept = (token_.text == "1") == plus;
        InputStatus status = advance();
        if (!status.ok()) return status;
      } else {
        std::vector<FormulaTerm> item;
        InputStatus status = parseCross(depth, &item);
        if (!status.ok()) return status;
        std::vector<FormulaTerm>& target = plus ? added : removed;
        target.insert(target.end(),
                      std::make_move_iterator(item.begin()),
                      std::make_move_iterator(item.end()));
        dropRepeats(&target);
        if (target.size() > kMaxTerms) {
          return errorAt("the formula has more than " + std::to_string(kMaxTerms) + " terms",
                         token_.begin);
        }
      }
      if (!isSymbol('+') && !isSymbol('-')) break;
      plus = isSymbol('+');
      InputStatus status = advance();
      if (!status.ok()) return status;
    }
    result->clear();
    std::unordered_set<std::string> removedKeys;
    for (const FormulaTerm& term : removed) removedKeys.insert(termKey(term));
    for (FormulaTerm& term : added) {
      if (removedKeys.count(termKey(term)) == 0) result->push_back(std::move(term));
    }
    return InputStatus();
  }

  InputStatus parseCross(int depth, std::vector<FormulaTerm>* result) {
    InputStatus status = parseInteraction(depth, result);
    if (!status.ok()) return status;
    while (isSymbol('*')) {
      status = advance();
      if (!status.ok()) return status;
      std::vector<FormulaTerm> right;
      status = parseInteraction(depth, &right);
      if (!status.ok()) return status;
      if (result->size() * right.size() > kMaxTerms) {
        return errorAt("the crossing makes more than " + std::to_string(kMaxTerms) + " terms",
                       token_.begin);
      }
      std::vector<FormulaTerm> crossed = *result;
      crossed.insert(crossed.end(), right.begin(), right.end());
      for (FormulaTerm& term : interact(*result, right)) crossed.push_back(std::move(term));
      dropRepeats(&crossed);
      if (crossed.size() > kMaxTerms) {
        return errorAt("the crossing makes more than " + std::to_string(kMaxTerms) + " terms",
                       token_.begin);
      }
      // Lower-order terms before higher-order ones; written order within one order.
      std::stable_sort(
          crossed.begin(), crossed.end(), [](const FormulaTerm& a, const FormulaTerm& b) {
            return a.size() < b.size();
          });
      *result = std::move(crossed);
    }
    return InputStatus();
  }

  InputStatus parseInteraction(int depth, std::vector<FormulaTerm>* result) {
    InputStatus status = parseAtom(depth, result);
    if (!status.ok()) return status;
    while (isSymbol(':')) {
      status = advance();
      if (!status.ok()) return status;
      std::vector<FormulaTerm> right;
      status = parseAtom(depth, &right);
      if (!status.ok()) return status;
      if (result->size() * right.size() > kMaxTerms) {
        return errorAt("the crossing makes more than " + std::to_string(kMaxTerms) + " terms",
                       token_.begin);
      }
      *result = interact(*result, right);
    }
    return InputStatus();
  }

  InputStatus parseAtom(int depth, std::vector<FormulaTerm>* result) {
    if (isSymbol('(')) {
      InputStatus status = advance();
      if (!status.ok()) return status;
      status = parseSum(depth + 1, result);
      if (!status.ok()) return status;
      if (!isSymbol(')')) return unexpected();
      return advance();
    }
    if (token_.kind != TokenKind::kName) return unexpected();
    std::string name;
    InputStatus status = parseVariable(&name);
    if (!status.ok()) return status;
    result->assign(1, FormulaTerm{std::move(name)});
    return InputStatus();
  }

  std::string_view text_;
  Formula* out_;
  size_t pos_ = 0;
  Token token_;
};

}  // namespace

void Formula::mergeClassRepeats(const std::vector<std::string>& classNames) {
  std::vector<FormulaTerm> merged;
  for (const FormulaTerm& term : terms) {
    FormulaTerm kept;
    for (const std::string& name : term) {
      const bool isClass =
          std::find(classNames.begin(), classNames.end(), name) != classNames.end();
      if (!isClass || std::find(kept.begin(), kept.end(), name) == kept.end()) {
        kept.push_back(name);
      }
    }
    merged.push_back(std::move(kept));
  }
  dropRepeats(&merged);
  terms = std::move(merged);
}

std::vector<std::string> Formula::termVariables() const {
  std::vector<std::string> names;
  for (const FormulaTerm& term : terms) {
    for (const std::string& name : term) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

InputStatus parseFormula(std::string_view text, Formula* out) {
  Formula formula;
  Parser parser(text, &formula);
  InputStatus status = parser.run();
  if (status.ok()) *out = std::move(formula);
  return status;
}

}  // namespace clustfit::cli
