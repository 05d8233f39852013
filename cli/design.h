// Effects and design columns of a model's right-hand side. The intercept ("Intercept") comes
// first, then the formula's terms in order. A class effect has one column per combination of its
// class variables' levels (first variable's level varying slowest); a continuous effect one
// column, the product of its variables; a mixed effect one column per level combination holding
// the product of its continuous variables. Redundant columns are kept: aliasing is the engine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/formula.h"
#include "cli/input_status.h"

namespace clustfit::cli {

// A variable as the design reads it; the pointed-to arrays hold one entry per data row and must
// outlive the design.
struct DesignVariable {
  std::string name;
  bool isClass = false;
  int32_t levelCount = 0;              // class variables
  const int32_t* rowLevels = nullptr;  // class: level per row, negative when missing
  const double* values = nullptr;      // continuous: value per row, isMissing() when missing
};

// A class variable bound to its levels (`levels` must outlive the binding).
DesignVariable classVariable(const std::string& name, const ClassLevels& levels);
// A numeric column used as a continuous variable (`column` must outlive the binding).
DesignVariable continuousVariable(const CsvColumn& column);

struct DesignEffect {
  std::string name;                    // variables joined by ':' as written; "Intercept"
  std::vector<std::string> variables;  // as written; empty for the intercept
  // Positions in ModelDesign::classVariables() of the effect's class variables, in the order
  // written.
  std::vector<int32_t> classVariables;
  // Positions in ModelDesign::continuousVariables(), in the order written.
  std::vector<int32_t> continuousVariables;
  int32_t levelCount = 1;  // level combinations; 1 without class variables
  int32_t firstColumn = 0;
  int32_t columnCount = 1;  // equal to levelCount
  // Level of each class variable for each combination: levelCount rows of
  // classVariables.size() entries, row-major, in column order.
  std::vector<int32_t> combinations;

  int32_t combinationLevel(int32_t combination, int32_t k) const {
    return combinations[static_cast<size_t>(combination) * classVariables.size() +
                        static_cast<size_t>(k)];
  }
};

class ModelDesign {
 public:
  // Lays out `formula`'s right-hand side. `variables` must bind every variable of the terms
  // (extra entries are ignored); a missing one fails with "unknown variable 'x'".
  static InputStatus build(const Formula& formula,
                           const std::vector<DesignVariable>& variables,
                           ModelDesign* out);

  // Effects in model order, the intercept first when the model has one.
  const std::vector<DesignEffect>& effects() const { return effects_; }
  bool hasIntercept() const { return hasIntercept_; }
  // Number of design columns (doubles of one design row).
  int32_t columnCount() const { return columnCount_; }
  // Distinct class variables of the effects in order of first appearance.
  const std::vector<DesignVariable>& classVariables() const { return classVariables_; }
  // Distinct continuous variables of the effects in order of first appearance: the layout of
  // the raw covariate row.
  const std::vector<DesignVariable>& continuousVariables() const { return continuousVariables_; }

  // Writes row `row`'s columnCount() design values to `out` and, when given, each effect's
  // effectLevel() to effectLevels. Gives false when a variable of the model is missing in the
  // row; the columns of the effects concerned then hold missingValue(). Thread-safe (reads
  // only).
  bool fillRow(int64_t row, double* out, int32_t* effectLevels = nullptr) const;

  // Writes row `row`'s continuousVariables().size() raw covariate values; false when one is
  // missing (it then holds missingValue()).
  bool fillCovariates(int64_t row, double* out) const;

  // The level combination of effect `effect` in row `row` (0 for effects without class
  // variables), or -1 when one of its class variables is missing.
  int32_t effectLevel(int32_t effect, int64_t row) const;

 private:
  struct Plan {
    int32_t firstColumn;
    int32_t columnCount;
    std::vector<const int32_t*> levels;  // class variables' level arrays
    std::vector<int32_t> strides;        // combination = sum of level * stride
    std::vector<const double*> values;   // continuous variables' arrays
  };

  std::vector<DesignEffect> effects_;
  std::vector<Plan> plans_;  // one per effect
  std::vector<DesignVariable> classVariables_;
  std::vector<DesignVariable> continuousVariables_;
  bool hasIntercept_ = true;
  int32_t columnCount_ = 0;
};

}  // namespace clustfit::cli
