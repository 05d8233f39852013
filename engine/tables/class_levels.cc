// "ClassLevels": Class, Levels and Values of every class variable, with the note on cut values.
// The Values width is the longest cell actually written, so it is known only once every
// variable's texts are joined.
#include "engine/tables/class_levels.h"

#include <algorithm>
#include <vector>

#include "engine/host/message_codes.h"
#include "engine/tables/labels.h"
#include "engine/tables/table_writer.h"

namespace clustfit::tables {

// Builds the class level table from the data provider in two passes. The first collects the
// variables and joins their level texts, which settles the column widths; the second writes one
// row per variable from those stored texts. The truncation flag of joinedLevelTexts travels up to
// decide whether the footnote is added. The writer must be open before columns are added, and the
// columns must exist before the rows are filled.
std::u16string joinedLevelTexts(const CfVariableObject* variable, bool* truncated) {
  *truncated = false;
  std::u16string joined;
  for (int32_t level = 0; level < variable->levelCount; ++level) {
    std::u16string text;
    appendUtf8(levelText(variable, level), text);
    // The joined length counts the blank that follows every text already in.
    if (static_cast<int64_t>(joined.size() + text.size()) > kClassValuesLimit) {
      // The blank before the dots stays, and the dots are not counted against the limit: 253
      // units, a blank and "..." make 257.
      joined += u"...";
      *truncated = true;
      return joined;
    }
    joined += text;
    joined += u' ';
  }
  // Drops the blank after the last text; a variable without levels has none, and pop_back needs a
  // non-empty string.
  if (!joined.empty()) joined.pop_back();
  return joined;
}

core::Status buildClassLevels(core::FitState* state) {
  CfDataProvider* provider = state->options != nullptr ? state->options->dataProvider : nullptr;
  if (provider == nullptr || provider->classVariableAt == nullptr) return core::kAlreadyReported;

  std::vector<const CfVariableObject*> variables;
  for (int32_t index = 0;; ++index) {
    // A null ends the list. The pointers are used again when the rows are written, so they must
    // stay valid throughout this call.
    const CfVariableObject* variable = provider->classVariableAt(provider, index, 0);
    if (variable == nullptr) break;
    variables.push_back(variable);
  }
  if (variables.empty()) return core::kAlreadyReported;

  // values[i] belongs to variables[i]; the row loop relies on both growing in the same order.
  std::vector<std::u16string> values;
  bool anyTruncated = false;
  int32_t nameWidth = 0;
  int32_t valuesWidth = 0;
  for (const CfVariableObject* variable : variables) {
    bool truncated = false;
    values.push_back(joinedLevelTexts(variable, &truncated));
    anyTruncated = anyTruncated || truncated;
    valuesWidth = std::max(valuesWidth, widthOf(values.back()));
    nameWidth = std::max(nameWidth, static_cast<int32_t>(utf16Length(variableName(variable))));
  }

  TableWriter writer(state);
  if (!writer.open(u"ClassLevels", labelText(state, CLUSTMSG_TABLE_CLASSINFO)))
    return core::kAlreadyReported;
  CfColumn* classColumn =
      writer.addLabelledColumn(u"Class", CLUSTMSG_NAME_CLASS, CLUSTFIT_COLUMN_TEXT, nameWidth);
  if (classColumn == nullptr) return core::kAlreadyReported;
  CfColumn* levelsColumn =
      writer.addLabelledColumn(u"Levels", CLUSTMSG_NAME_LEVELS, CLUSTFIT_COLUMN_INTEGER, 4);
  if (levelsColumn == nullptr) return core::kAlreadyReported;
  CfColumn* valuesColumn =
      writer.addLabelledColumn(u"Values", CLUSTMSG_NAME_VALUES, CLUSTFIT_COLUMN_TEXT, valuesWidth);
  if (valuesColumn == nullptr) return core::kAlreadyReported;

  for (size_t i = 0; i < variables.size(); ++i) {
    setNarrow(classColumn, variableName(variables[i]));
    setDouble(levelsColumn, static_cast<double>(variables[i]->levelCount));
    setWide(valuesColumn, values[i]);
    writer.commitRow();
  }
  // One note covers the table, however many cells were cut.
  if (anyTruncated) writer.addFootnote(CLUSTMSG_CLASSINFO_AFTERNOTE_MANYCLASSLEVELS);
  writer.finish();
  return core::Status::ok();
}

}  // namespace clustfit::tables
