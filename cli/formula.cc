// Recursive-descent parser of model formulas. Grammar, loosest binding first:
//   formula := response ['/' name] '~' sum
//   sum     := ['+'|'-'] item {('+'|'-') item}       item := '0' | '1' | cross
//   cross   := inter {'*' inter}                      inter := atom {':' atom}
//   atom    := name | 'C' '(' name ')' | '(' sum ')'
// Every expression evaluates to an ordered list of terms.
#include "cli/formula.h"

#include <algorithm>

namespace clustfit::cli {
namespace {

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

bool sameTerm(const FormulaTerm& a, const FormulaTerm& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& name) {
    return std::find(b.begin(), b.end(), name) != b.end();
  });
}

void appendUnique(std::vector<FormulaTerm>* list, FormulaTerm term) {
  for (const FormulaTerm& existing : *list) {
    if (sameTerm(existing, term)) return;
  }
  list->push_back(std::move(term));
}

// a:b of two terms: a's variables, then b's that a lacks.
FormulaTerm joinTerms(const FormulaTerm& a, const FormulaTerm& b) {
  FormulaTerm joined = a;
  for (const std::string& name : b) {
    if (std::find(joined.begin(), joined.end(), name) == joined.end()) joined.push_back(name);
  }
  return joined;
}

std::vector<FormulaTerm> interact(const std::vector<FormulaTerm>& left,
                                  const std::vector<FormulaTerm>& right) {
  std::vector<FormulaTerm> result;
  for (const FormulaTerm& a : left) {
    for (const FormulaTerm& b : right) appendUnique(&result, joinTerms(a, b));
  }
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
  int64_t characterPosition(size_t byteOffset) const {
    int64_t position = 0;
    for (size_t i = 0; i < byteOffset && i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++position;
    }
    return position;
  }

  InputStatus errorAt(const std::string& what, size_t byteOffset) const {
    const int64_t position = characterPosition(byteOffset);
    return InputStatus::error(what + " at position " + std::to_string(position), position);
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

  // A variable at the current token: a name, or C(name), which also marks it class.
  InputStatus parseVariable(std::string* name) {
    if (token_.kind != TokenKind::kName) return unexpected();
    Token first = token_;
    InputStatus status = advance();
    if (!status.ok()) return status;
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
    InputStatus status = parseVariable(&out_->response);
    if (!status.ok()) return status;
    if (isSymbol('/')) {
      status = advance();
      if (!status.ok()) return status;
      if (token_.kind != TokenKind::kName) return unexpected();
      status = parseVariable(&out_->trials);
      if (!status.ok()) return status;
    }
    if (token_.kind == TokenKind::kEnd)
      return errorAt("missing '~' after the response", token_.begin);
    if (!isSymbol('~')) return unexpected();
    return advance();
  }

  InputStatus parseSum(int depth, std::vector<FormulaTerm>* result) {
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
        for (FormulaTerm& term : item) appendUnique(plus ? &added : &removed, std::move(term));
      }
      if (!isSymbol('+') && !isSymbol('-')) break;
      plus = isSymbol('+');
      InputStatus status = advance();
      if (!status.ok()) return status;
    }
    result->clear();
    for (FormulaTerm& term : added) {
      const bool drop = std::any_of(
          removed.begin(), removed.end(), [&](const FormulaTerm& r) { return sameTerm(r, term); });
      if (!drop) result->push_back(std::move(term));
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
      std::vector<FormulaTerm> crossed;
      for (const FormulaTerm& term : *result) appendUnique(&crossed, term);
      for (const FormulaTerm& term : right) appendUnique(&crossed, term);
      for (FormulaTerm& term : interact(*result, right)) appendUnique(&crossed, std::move(term));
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
