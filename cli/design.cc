// Design layout and row filling. A row is filled from per-effect plans that hold the data
// arrays directly, so filling costs a few loads and multiplies per effect.
#include "cli/design.h"

#include <algorithm>
#include <limits>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Matches on the name alone, so a variable used by several terms keeps one entry, and the list
// stays in order of first appearance. The position given back is what DesignEffect stores.
int32_t findOrAdd(std::vector<DesignVariable>* list, const DesignVariable& variable) {
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].name == variable.name) return static_cast<int32_t>(i);
  }
  list->push_back(variable);
  return static_cast<int32_t>(list->size() - 1);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ':';
    joined += names[i];
  }
  return joined;
}

// Every combination of the given level counts, the first varying slowest.
std::vector<int32_t> levelCombinations(const std::vector<int32_t>& counts,
                                       int32_t combinationCount) {
  const size_t k = counts.size();
  std::vector<int32_t> table(static_cast<size_t>(combinationCount) * k);
  // With no counts k is 0, so the table stays empty even though combinationCount is 1; an effect
  // without class variables has no levels to list.
  std::vector<int32_t> current(k, 0);
  for (int32_t c = 0; c < combinationCount; ++c) {
    std::copy(current.begin(), current.end(), table.begin() + static_cast<ptrdiff_t>(c * k));
    // Counts like an odometer: the last position advances first and carries to the left when it
    // wraps. Counts {3, 2} give 0 0, 0 1, 1 0, 1 1, 2 0, 2 1, the same numbering that the strides
    // in build() produce.
    for (size_t j = k; j-- > 0;) {
      if (++current[j] < counts[j]) break;
      current[j] = 0;
    }
  }
  return table;
}

}  // namespace

DesignVariable classVariable(const std::string& name, const ClassLevels& levels) {
  DesignVariable variable;
  variable.name = name;
  variable.isClass = true;
  variable.levelCount = levels.levelCount();
  // Points into the vector's own buffer, so resizing rowLevels later breaks the binding just as
  // destroying the levels would.
  variable.rowLevels = levels.rowLevels.data();
  return variable;
}

DesignVariable continuousVariable(const CsvColumn& column) {
  DesignVariable variable;
  variable.name = column.name;
  variable.values = column.values().data();
  return variable;
}

InputStatus ModelDesign::build(const Formula& formula,
                               const std::vector<DesignVariable>& variables,
                               ModelDesign* out) {
  // Everything is laid out in a local design and moved to the caller at the end, so a failed build
  // leaves *out as it was.
  ModelDesign design;
  design.hasIntercept_ = formula.intercept;
  int64_t columns = 0;
  if (formula.intercept) {
    DesignEffect intercept;
    intercept.name = "Intercept";
    design.effects_.push_back(intercept);
    // Without levels or values, fillRow() gets combination 0 and product 1.0 for this plan, which
    // writes the constant 1 into column 0.
    design.plans_.push_back(Plan{0, 1, {}, {}, {}});
    columns = 1;
  }
  for (const FormulaTerm& term : formula.terms) {
    DesignEffect effect;
    effect.name = joinNames(term);
    effect.variables = term;
    Plan plan;
    std::vector<int32_t> counts;
    // Starting from 1 gives a purely continuous effect its single column.
    int64_t combinations = 1;
    for (const std::string& name : term) {
      const auto bound = std::find_if(variables.begin(),
                                      variables.end(),
                                      [&](const DesignVariable& v) { return v.name == name; });
      if (bound == variables.end()) return InputStatus::error("unknown variable '" + name + "'");
      if (bound->isClass) {
        effect.classVariables.push_back(findOrAdd(&design.classVariables_, *bound));
        counts.push_back(bound->levelCount);
        plan.levels.push_back(bound->rowLevels);
        combinations *= bound->levelCount;
        // Tested after each factor: the product so far fits in 32 bits before the next
        // multiplication, so the 64-bit product cannot overflow.
        if (combinations > std::numeric_limits<int32_t>::max()) {
          return InputStatus::error("effect " + effect.name + " has too many level combinations");
        }
      } else {
        effect.continuousVariables.push_back(findOrAdd(&design.continuousVariables_, *bound));
        plan.values.push_back(bound->values);
      }
    }
    plan.strides.assign(counts.size(), 1);
    // Each stride is the product of the counts to its right. Counts {3, 2} give strides {2, 1}, so
    // levels (1, 1) are combination 1*2 + 1 = 3.
    for (size_t j = counts.size(); j-- > 1;) plan.strides[j - 1] = plan.strides[j] * counts[j];
    effect.levelCount = static_cast<int32_t>(combinations);
    effect.columnCount = effect.levelCount;
    // Taken before the total grows: the effect starts where the previous one ended.
    effect.firstColumn = static_cast<int32_t>(columns);
    effect.combinations = levelCombinations(counts, effect.levelCount);
    columns += combinations;
    if (columns > std::numeric_limits<int32_t>::max()) {
      return InputStatus::error("the model has too many design columns");
    }
    plan.firstColumn = effect.firstColumn;
    plan.columnCount = effect.columnCount;
    // Effects and plans are pushed in pairs, so plans_[e] describes effects_[e]; fillRow() and
    // effectLevel() index by that.
    design.effects_.push_back(std::move(effect));
    design.plans_.push_back(std::move(plan));
  }
  design.columnCount_ = static_cast<int32_t>(columns);
  *out = std::move(design);
  return InputStatus();
}

bool ModelDesign::fillRow(int64_t row, double* out, int32_t* effectLevels) const {
  std::fill(out, out + columnCount_, 0.0);
  bool complete = true;
  for (size_t e = 0; e < plans_.size(); ++e) {
    const Plan& plan = plans_[e];
    bool missing = false;
    int64_t combination = 0;
    for (size_t k = 0; k < plan.levels.size(); ++k) {
      const int32_t level = plan.levels[k][row];
      // A negative level still enters the sum, but the flag keeps the result from being used as a
      // level or as a column index.
      missing |= level < 0;
      combination += static_cast<int64_t>(level) * plan.strides[k];
    }
    if (effectLevels != nullptr) {
      // Stored before the continuous values are read, so an effect that lacks only a covariate
      // still reports its level, in agreement with effectLevel().
      effectLevels[e] = missing ? -1 : static_cast<int32_t>(combination);
    }
    double product = 1.0;
    for (const double* values : plan.values) {
      const double value = values[row];
      missing |= isMissing(value);
      product *= value;
    }
    if (missing) {
      // The whole block is marked because the cell that would hold the value may be unknown. The
      // loop goes on, so the other effects are still filled.
      std::fill(out + plan.firstColumn, out + plan.firstColumn + plan.columnCount, missingValue());
      complete = false;
      continue;
    }
    // The rest of the block keeps its zeros. For an effect starting at column 5 with level 1 and
    // value 2.5, column 6 gets 2.5.
    out[plan.firstColumn + combination] = product;
  }
  return complete;
}

bool ModelDesign::fillCovariates(int64_t row, double* out) const {
  bool complete = true;
  for (size_t i = 0; i < continuousVariables_.size(); ++i) {
    const double value = continuousVariables_[i].values[row];
    complete &= !isMissing(value);
    out[i] = isMissing(value) ? missingValue() : value;
  }
  return complete;
}

int32_t ModelDesign::effectLevel(int32_t effect, int64_t row) const {
  const Plan& plan = plans_[static_cast<size_t>(effect)];
  int64_t combination = 0;
  for (size_t k = 0; k < plan.levels.size(); ++k) {
    const int32_t level = plan.levels[k][row];
    // Can stop at the first missing level, since no sum is needed then. Continuous variables are
    // not looked at, and an effect without class variables falls through to 0.
    if (level < 0) return -1;
    combination += static_cast<int64_t>(level) * plan.strides[k];
  }
  return static_cast<int32_t>(combination);
}

}  // namespace clustfit::cli
