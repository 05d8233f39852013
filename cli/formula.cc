// Recursive-descent parser of model formulas. Grammar, loosest binding first:
//   formula := response ['/' name] '~' sum
//   sum     := ['+'|'-'] item {('+'|'-') item}       item := '0' | '1' | cross
//   cross   := inter {'*' inter}                      inter := atom {':' atom}
//   atom    := name | 'C' '(' name ')' | 'I' '(' expression ')' | '(' sum ')'
// Every expression evaluates to an ordered list of terms. Nesting is bounded so that no input can
// exhaust the stack.
#include "cli/formula.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A term's identity: each of its variables (by number) with its power, by variable number, so
// that "a:b" and "b:a" are the same term and "a:a" is not "a". A power is one entry however high,
// so crossing a variable with itself many times keeps the identity short.
using Powers = std::vector<std::pair<uint32_t, uint32_t>>;

struct PowersHash {
  size_t operator()(const Powers& powers) const {
    // Each entry is mixed in fully: identities differ in small numbers only (a^3:b against
    // a^2:b^2), and a weak mix made long bucket chains.
    uint64_t hash = 0;
    for (const auto& [variable, power] : powers) {
      hash = mix(hash ^ ((static_cast<uint64_t>(variable) << 32) | power));
    }
    return static_cast<size_t>(hash);
  }

  static uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
};

// A term while parsing: its identity and how it is written, both numbers given by the parser
// (Parser::identities_, Parser::pieces_), so that joining two terms costs the same however long
// they are; the names are spelled out once, for the terms that remain.
struct Term {
  uint32_t identity = 0;
  uint32_t piece = 0;
  size_t length = 0;  // variables written, repeats counted: the term's order
};

// A map between numbers by open addressing: crossings look up and add up to millions of
// entries, and a node per entry would be most of their cost.
class NumberMap {
 public:
  // The value under `key`, or kAbsent.
  uint32_t find(uint64_t key) const {
    if (keys_.empty()) return kAbsent;
    for (size_t slot = slotOf(key);; slot = (slot + 1) & (keys_.size() - 1)) {
      if (keys_[slot] == key) return values_[slot];
      if (keys_[slot] == kFree) return kAbsent;
    }
  }
  // Adds `value` under `key` unless the key is present; true when added.
  bool add(uint64_t key, uint32_t value) {
    // At most half full, so that a search meets a free slot soon.
    if (2 * (size_ + 1) > keys_.size()) grow();
    for (size_t slot = slotOf(key);; slot = (slot + 1) & (keys_.size() - 1)) {
      if (keys_[slot] == key) return false;
      if (keys_[slot] == kFree) {
        keys_[slot] = key;
        values_[slot] = value;
        ++size_;
        return true;
      }
    }
  }

  static constexpr uint32_t kAbsent = UINT32_MAX;

 private:
  // Keys are identity numbers or pairs of them, below 2^32 each, so never all ones.
  static constexpr uint64_t kFree = UINT64_MAX;

  size_t slotOf(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return static_cast<size_t>(key) & (keys_.size() - 1);
  }

  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> values = std::move(values_);
    keys_.assign(std::max<size_t>(16, 2 * keys.size()), kFree);
    values_.assign(keys_.size(), 0);
    size_ = 0;
    for (size_t slot = 0; slot < keys.size(); ++slot) {
      if (keys[slot] != kFree) add(keys[slot], values[slot]);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  size_t size_ = 0;
};

// Terms in the order added, a term that repeats an earlier one left out; looking a term up costs
// the same however many there are, as crossings make long lists.
class TermList {
 public:
  bool contains(const Term& term) const {
    return identities_.find(term.identity) != NumberMap::kAbsent;
  }
  // Appends `term` unless it repeats one already here.
  void add(const Term& term) {
    if (identities_.add(term.identity, 0)) terms_.push_back(term);
  }
  size_t size() const { return terms_.size(); }
  // The terms in order; reordering them keeps the list's contents.
  std::vector<Term>& terms() { return terms_; }

 private:
  std::vector<Term> terms_;
  NumberMap identities_;
};

// Drops every term that repeats an earlier one.
void dropRepeats(std::vector<FormulaTerm>* list) {
  std::unordered_map<std::string, uint32_t> numbers;
  std::unordered_set<Powers, PowersHash> seen;
  std::vector<FormulaTerm> kept;
  kept.reserve(list->size());
  std::vector<uint32_t> variables;
  for (FormulaTerm& term : *list) {
    variables.clear();
    for (const std::string& name : term) {
      // Keyed by a copy of the name, not a view: the names move once their term is kept.
      variables.push_back(
          numbers.emplace(name, static_cast<uint32_t>(numbers.size())).first->second);
    }
    std::sort(variables.begin(), variables.end());
    Powers powers;
    for (const uint32_t variable : variables) {
      if (!powers.empty() && powers.back().first == variable) {
        ++powers.back().second;
      } else {
        powers.emplace_back(variable, 1);
      }
    }
    if (seen.insert(std::move(powers)).second) kept.push_back(std::move(term));
  }
  *list = std::move(kept);
}

class Parser {
 public:
  Parser(std::string_view text, Formula* out) : text_(text), out_(out) {}

  InputStatus run() {
    InputStatus status = advance();
    if (!status.ok()) return status;
    status = parseResponse();
    if (!status.ok()) return status;
    std::vector<Term> terms;
    status = parseSum(/*depth=*/0, &terms);
    if (!status.ok()) return status;
    if (token_.kind != TokenKind::kEnd) return unexpected();
    out_->terms.clear();
    out_->terms.reserve(terms.size());
    for (const Term& term : terms) out_->terms.push_back(spell(term));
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
    if (classMarked_.insert(name).second) out_->classMarked.push_back(name);
  }

  // The term of one variable.
  Term variableTerm(const std::string& name) {
    const auto [entry, added] =
        variableNumbers_.emplace(name, static_cast<uint32_t>(names_.size()));
    if (added) names_.push_back(name);
    Term term;
    term.identity = identityNumber(Powers{{entry->second, 1}});
    term.length = 1;
    term.piece = static_cast<uint32_t>(pieces_.size());
    pieces_.push_back({entry->second, kNoPiece});
    return term;
  }

  // The number of the identity `powers`, numbering it when new.
  uint32_t identityNumber(const Powers& powers) {
    if (const auto known = identityNumbers_.find(powers); known != identityNumbers_.end()) {
      return known->second;
    }
    const auto entry =
        identityNumbers_.emplace(powers, static_cast<uint32_t>(identities_.size())).first;
    identities_.push_back(&entry->first);
    return entry->second;
  }

  // a:b of two terms: a's variables, then b's; a variable in both is crossed with itself.
  Term joinTerms(const Term& a, const Term& b) {
    Term joined;
    joined.identity = joinedIdentity(a.identity, b.identity);
    joined.length = a.length + b.length;
    joined.piece = static_cast<uint32_t>(pieces_.size());
    pieces_.push_back({a.piece, b.piece});
    return joined;
  }

  // The identity of a term joining terms of identities `a` and `b`. Crossings join the same
  // pairs again and again (every step of a*a*a*... joins each earlier power with a), so each
  // pair's result is remembered.
  uint32_t joinedIdentity(uint32_t a, uint32_t b) {
    const uint64_t pair = (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    if (const uint32_t known = joinedIdentities_.find(pair); known != NumberMap::kAbsent) {
      return known;
    }
    const Powers& left = *identities_[a];
    const Powers& right = *identities_[b];
    // Merged into a reused buffer: most joins give an identity already numbered.
    Powers& joined = joinBuffer_;
    joined.clear();
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() || r != right.end()) {
      if (r == right.end() || (l != left.end() && l->first < r->first)) {
        joined.push_back(*l++);
      } else if (l == left.end() || r->first < l->first) {
        joined.push_back(*r++);
      } else {
        joined.emplace_back(l->first, l->second + r->second);
        ++l;
        ++r;
      }
    }
    const uint32_t identity = identityNumber(joined);
    joinedIdentities_.add(pair, identity);
    return identity;
  }

  // Every term of `left` joined with every term of `right`, left's terms outermost; repeats go.
  std::vector<Term> interact(const std::vector<Term>& left, const std::vector<Term>& right) {
    TermList result;
    for (const Term& a : left) {
      for (const Term& b : right) result.add(joinTerms(a, b));
    }
    return std::move(result.terms());
  }

  // The term's variables in the order written.
  FormulaTerm spell(const Term& term) const {
    FormulaTerm names;
    names.reserve(term.length);
    // Depth first, left before right, without recursion: a term may be thousands of joins deep.
    std::vector<uint32_t> pending{term.piece};
    while (!pending.empty()) {
      const Piece piece = pieces_[pending.back()];
      pending.pop_back();
      if (piece.right == kNoPiece) {
        names.push_back(names_[piece.left]);
      } else {
        pending.push_back(piece.right);
        pending.push_back(piece.left);
      }
    }
    return names;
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
    if (computedNames_.insert(*name).second) {
      out_->computed.push_back({*name, std::string(inner), expression.variables()});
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

  InputStatus parseSum(int depth, std::vector<Term>* result) {
    if (depth > kMaxNesting) return errorAt("formula nested too deeply", token_.begin);
    TermList added;
    TermList removed;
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
        std::vector<Term> item;
        InputStatus status = parseCross(depth, &item);
        if (!status.ok()) return status;
        TermList& target = plus ? added : removed;
        for (const Term& term : item) target.add(term);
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
    for (const Term& term : added.terms()) {
      if (!removed.contains(term)) result->push_back(term);
    }
    return InputStatus();
  }

  InputStatus parseCross(int depth, std::vector<Term>* result) {
    InputStatus status = parseInteraction(depth, result);
    if (!status.ok() || !isSymbol('*')) return status;
    // One list through every step: each step only adds to it (and reorders it).
    TermList crossed;
    for (const Term& term : *result) crossed.add(term);
    while (isSymbol('*')) {
      status = advance();
      if (!status.ok()) return status;
      std::vector<Term> right;
      status = parseInteraction(depth, &right);
      if (!status.ok()) return status;
      if (crossed.size() * right.size() > kMaxTerms) {
        return errorAt("the crossing makes more than " + std::to_string(kMaxTerms) + " terms",
                       token_.begin);
      }
      // The crossing so far, then right's terms, then every product of the two.
      const size_t before = crossed.size();
      for (const Term& term : right) crossed.add(term);
      for (size_t i = 0; i < before; ++i) {
        const Term a = crossed.terms()[i];
        for (const Term& b : right) crossed.add(joinTerms(a, b));
      }
      if (crossed.size() > kMaxTerms) {
        return errorAt("the crossing makes more than " + std::to_string(kMaxTerms) + " terms",
                       token_.begin);
      }
      // Lower-order terms before higher-order ones; written order within one order.
      std::stable_sort(crossed.terms().begin(),
                       crossed.terms().end(),
                       [](const Term& a, const Term& b) { return a.length < b.length; });
    }
    *result = std::move(crossed.terms());
    return InputStatus();
  }

  InputStatus parseInteraction(int depth, std::vector<Term>* result) {
    InputStatus status = parseAtom(depth, result);
    if (!status.ok()) return status;
    while (isSymbol(':')) {
      status = advance();
      if (!status.ok()) return status;
      std::vector<Term> right;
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

  InputStatus parseAtom(int depth, std::vector<Term>* result) {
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
    result->clear();
    result->push_back(variableTerm(name));
    return InputStatus();
  }

  // How a term is written: one variable (`left` is its number, `right` is kNoPiece), or the
  // terms written by pieces `left` then `right`, joined by ':'. Terms share pieces.
  struct Piece {
    uint32_t left;
    uint32_t right;
  };
  static constexpr uint32_t kNoPiece = UINT32_MAX;

  std::string_view text_;
  Formula* out_;
  size_t pos_ = 0;
  Token token_;
  std::vector<std::string> names_;  // variables by number
  std::unordered_map<std::string, uint32_t> variableNumbers_;
  std::vector<Piece> pieces_;
  // Identities by number (keys of identityNumbers_), and the identity of each pair joined.
  std::vector<const Powers*> identities_;
  std::unordered_map<Powers, uint32_t, PowersHash> identityNumbers_;
  NumberMap joinedIdentities_;
  Powers joinBuffer_;
  std::unordered_set<std::string> classMarked_;
  std::unordered_set<std::string> computedNames_;
};

}  // namespace

void Formula::mergeClassRepeats(const std::vector<std::string>& classNames) {
  const std::unordered_set<std::string_view> isClass(classNames.begin(), classNames.end());
  std::vector<FormulaTerm> merged;
  merged.reserve(terms.size());
  for (const FormulaTerm& term : terms) {
    FormulaTerm kept;
    std::unordered_set<std::string_view> classesKept;
    for (const std::string& name : term) {
      if (isClass.count(name) == 0 || classesKept.insert(name).second) kept.push_back(name);
    }
    merged.push_back(std::move(kept));
  }
  dropRepeats(&merged);
  terms = std::move(merged);
}

std::vector<std::string> Formula::termVariables() const {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const FormulaTerm& term : terms) {
    for (const std::string& name : term) {
      if (seen.insert(name).second) names.push_back(name);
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
