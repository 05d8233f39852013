// Model formulas: "y ~ a + b + a:b". `a*b` expands to a + b + a:b (a*b*c to every interaction,
// main effects first, then two-way, then three-way); `C(x)` makes x a class variable; "- 1" or
// "+ 0" drops the intercept; the response may be "events/trials"; parentheses group terms and
// "- term" removes a term. Names are letters, digits, '_' and '.' (not starting with a digit),
// or any text in backquotes (`my var`). Whitespace is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/input_status.h"

namespace clustfit::cli {

// One term of the right-hand side: its variables in the order written, each once.
using FormulaTerm = std::vector<std::string>;

struct Formula {
  // The response variable, or the events variable of an events/trials response.
  std::string response;
  // The trials variable of an events/trials response; empty otherwise.
  std::string trials;
  // False when the formula drops the intercept ("- 1", "+ 0").
  bool intercept = true;
  // Terms in the order written (expansions in place), duplicates removed keeping the first;
  // "a:b" and "b:a" are the same term. The intercept is not a term.
  std::vector<FormulaTerm> terms;
  // Variables written as C(name) anywhere in the formula, in order of first appearance.
  std::vector<std::string> classMarked;

  bool eventsTrials() const { return !trials.empty(); }
  // Distinct variables of the terms in order of first appearance.
  std::vector<std::string> termVariables() const;
};

// Parses `text`. A failure's message gives the 0-based character position ("unexpected ')' at
// position 7"), which InputStatus::position() also carries.
InputStatus parseFormula(std::string_view text, Formula* out);

}  // namespace clustfit::cli
