// Model formulas: "y ~ a + b + a:b". `a*b` expands to a + b + a:b (a*b*c to every interaction,
// main effects first, then two-way, then three-way); a continuous variable crossed with itself
// multiplies (`x:x` is x squared, `x*x` is x + x:x); `I(expr)` is a computed continuous term
// named as written (see computed_terms.h); `C(x)` makes x a class variable; "- 1" or
// "+ 0" drops the intercept; the response may be "events/trials"; parentheses group terms and
// "- term" removes a term. Names are letters, digits, '_' and '.' (not starting with a digit),
// or any text in backquotes (`my var`). Whitespace is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/computed_terms.h"
#include "cli/input_status.h"

namespace clustfit::cli {

// One term of the right-hand side: its variables in the order written; a variable repeats when
// it is crossed with itself.
using FormulaTerm = std::vector<std::string>;

struct Formula {
  // The response variable, or the events variable of an events/trials response.
  std::string response;
  // The trials variable of an events/trials response; empty otherwise.
  std::string trials;
  // False when the formula drops the intercept ("- 1", "+ 0").
  bool intercept = true;
  // Terms in the order written (expansions in place), duplicates removed keeping the first;
  // "a:b" and "b:a" are the same term, "a:a" is not "a". The intercept is not a term.
  std::vector<FormulaTerm> terms;
  // Variables written as C(name) anywhere in the formula, in order of first appearance.
  std::vector<std::string> classMarked;
  // The I(...) terms, each once, in order of first appearance; their names are variables of the
  // terms.
  std::vector<ComputedTerm> computed;

  bool eventsTrials() const { return !trials.empty(); }
  // Distinct variables of the terms in order of first appearance.
  std::vector<std::string> termVariables() const;
  // Class variables have no powers: a repeated class variable is dropped from its term (x:x is
  // x), and a term that then repeats an earlier one goes.
  void mergeClassRepeats(const std::vector<std::string>& classNames);
};

// Parses `text`. A failure's message gives the 0-based character position ("unexpected ')' at
// position 7"), which InputStatus::position() also carries.
InputStatus parseFormula(std::string_view text, Formula* out);

}  // namespace clustfit::cli
