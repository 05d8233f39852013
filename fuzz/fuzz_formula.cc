// Formula parser with computed terms: any text either fails with a message whose position lies
// inside the text, or gives terms that name only variables; every computed term's expression
// parses again on its own and evaluates without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/computed_terms.h"
#include "cli/formula.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  clustfit::cli::Formula formula;
  const clustfit::cli::InputStatus status = clustfit::cli::parseFormula(text, &formula);
  if (!status.ok()) {
    if (status.message().empty()) std::abort();
    if (status.position() < -1 || status.position() > static_cast<int64_t>(size)) std::abort();
    return 0;
  }
  if (formula.response.empty()) std::abort();
  for (const clustfit::cli::FormulaTerm& term : formula.terms) {
    if (term.empty()) std::abort();
  }
  for (const clustfit::cli::ComputedTerm& term : formula.computed) {
    clustfit::cli::Expression expression;
    if (!clustfit::cli::Expression::parse(term.expression, &expression).ok()) std::abort();
    if (expression.variables() != term.inputs) std::abort();
    const std::vector<double> values(expression.variables().size(), -1.5);
    (void)expression.evaluate(values.data());
  }
  // Every other variable read as a class variable.
  std::vector<std::string> classNames;
  const std::vector<std::string> variables = formula.termVariables();
  for (size_t i = 0; i < variables.size(); i += 2) classNames.push_back(variables[i]);
  formula.mergeClassRepeats(classNames);
  return 0;
}
