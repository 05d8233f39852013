// "ParmInfo": Parameter, Effect and one column per class variable that occurs in an effect, in
// class-variable order, named by the variable's name cut to classNameLimit characters.
#include "engine/tables/parm_info.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/core/message_reporting.h"
#include "engine/host/message_codes.h"
#include "engine/tables/labels.h"
#include "engine/tables/table_writer.h"

namespace clustfit::tables {
namespace {

// Builds a table with one row per level combination of the response model's effects. What sizes
// the columns is worked out first, from the row count, the effect names and the class variables
// the effects use; then the table is opened, its columns are added and the rows are filled. A map
// keyed by class variable number links these stages: classColumnsOf fills in the variable and
// name, buildParmInfo stores the cell once the column exists, and the row loop finds cells by
// number. An early return leaves the unfinished table to the TableWriter destructor, which drops
// it.
struct ClassColumn {
  const CfVariableObject* variable = nullptr;
  std::u16string name;  // also the label
  CfColumn* cell = nullptr;
};

std::u16string parameterName(core::FitState* state, int32_t number) {
  const CfMessageArg args[] = {core::intArg(number)};
  return formatText(state->locale, u"Prm%d", args, 1);
}

std::u16string effectName(const CfEffectInfo& effect) {
  // A null or zero-length name gives an empty string, so the effect still gets its rows, with an
  // empty Effect cell.
  if (effect.name == nullptr || effect.nameLength <= 0) return {};
  return std::u16string(effect.name, static_cast<size_t>(effect.nameLength));
}

// The class variables of the model's effects by number, each with its column name.
std::map<int32_t, ClassColumn> classColumnsOf(core::FitState* state,
                                              CfDataProvider* provider,
                                              const CfModelObject* model) {
  std::map<int32_t, ClassColumn> columns;
  // A negative limit becomes 0. Left negative, it would turn into a huge size_t in the substr
  // below and leave the name uncut.
  const int64_t limit = std::max<int32_t>(state->options->classNameLimit, 0);
  for (int32_t e = 0; e < model->effectCount; ++e) {
    const CfEffectInfo& effect = model->effects[e];
    for (int32_t v = 0; v < effect.classVariableCount; ++v) {
      const int32_t number = effect.classVariables[v];
      // A variable used by several effects keeps its first entry. The map's key order, not the
      // order of discovery, sets the column order, so an effect listing variables 1 and 0 still
      // puts variable 0 first.
      if (columns.count(number) != 0) continue;
      ClassColumn column;
      column.variable =
          provider->classVariableObject(provider, const_cast<CfModelObject*>(model), 0, 0, number);
      const std::string_view name = variableName(column.variable);
      const CfMessageArg args[] = {core::textArg(name.substr(
          0, static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(name.size())))))};
      column.name = formatText(state->locale, u"%.*hs", args, 1);
      columns.emplace(number, std::move(column));
    }
  }
  return columns;
}

}  // namespace

core::Status buildParmInfo(core::FitState* state) {
  const CfModelObject* model = state->responseModel;
  CfDataProvider* provider = state->options != nullptr ? state->options->dataProvider : nullptr;
  if (model == nullptr || provider == nullptr) return core::kAlreadyReported;
  // The callback is needed only if some effect has class variables; a model without them goes on
  // and gets just the two fixed columns.
  if (provider->classVariableObject == nullptr) {
    for (int32_t e = 0; e < model->effectCount; ++e) {
      if (model->effects[e].classVariableCount > 0) return core::kAlreadyReported;
    }
  }

  int32_t rowCount = 0;
  int32_t effectWidth = 0;
  for (int32_t e = 0; e < model->effectCount; ++e) {
    rowCount += model->effects[e].levelCount;
    effectWidth = std::max(effectWidth, widthOf(effectName(model->effects[e])));
  }
  int32_t parameterWidth = 0;
  // Measures the names the rows will carry: with 12 rows "Prm1" needs 4 characters but "Prm12"
  // needs 5.
  for (int32_t number = 1; number <= rowCount; ++number) {
    parameterWidth = std::max(parameterWidth, widthOf(parameterName(state, number)));
  }
  std::map<int32_t, ClassColumn> classColumns = classColumnsOf(state, provider, model);

  TableWriter writer(state);
  if (!writer.open(u"ParmInfo", u"")) return core::kAlreadyReported;
  CfColumn* parameter = writer.addLabelledColumn(
      u"Parameter", CLUSTMSG_NAME_PARAMETER, CLUSTFIT_COLUMN_TEXT, parameterWidth);
  if (parameter == nullptr) return core::kAlreadyReported;
  CfColumn* effectColumn =
      writer.addLabelledColumn(u"Effect", CLUSTMSG_NAME_EFFECT, CLUSTFIT_COLUMN_TEXT, effectWidth);
  if (effectColumn == nullptr) return core::kAlreadyReported;
  // The binding must be a reference, because the new cell pointer is stored in the map for the row
  // loop.
  for (auto& [number, column] : classColumns) {
    column.cell = writer.addColumn(column.name.c_str(),
                                   column.name.c_str(),
                                   widthOf(column.name),
                                   CLUSTFIT_COLUMN_TEXT,
                                   longestLevelText(column.variable));
    if (column.cell == nullptr) return core::kAlreadyReported;
  }

  int32_t number = 0;
  for (int32_t e = 0; e < model->effectCount; ++e) {
    const CfEffectInfo& effect = model->effects[e];
    const std::u16string name = effectName(effect);
    for (int32_t combination = 0; combination < effect.levelCount; ++combination) {
      // The number runs on across effects, so rows count from 1 to rowCount without restarting.
      setWide(parameter, parameterName(state, ++number));
      setWide(effectColumn, name);
      // Class columns outside this effect are not set in the row.
      for (int32_t v = 0; v < effect.classVariableCount; ++v) {
        const ClassColumn& column = classColumns.at(effect.classVariables[v]);
        // Combinations lie one after another, each with its levels in the effect's own variable
        // order. With two variables, combination 2 and v = 1 read index 2 * 2 + 1 = 5.
        const int32_t level = effect.levelCombinations[combination * effect.classVariableCount + v];
        setNarrow(column.cell, levelText(column.variable, level));
      }
      writer.commitRow();
    }
  }
  writer.finish();
  return core::Status::ok();
}

}  // namespace clustfit::tables
