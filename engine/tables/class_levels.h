// The "ClassLevels" table: one row per class variable of the request with its level count and
// its level texts joined by blanks, cut with "..." when the joined texts grow too long.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::tables {

// Joined texts stop before a text that would take them past this many characters.
inline constexpr int64_t kClassValuesLimit = 253;

// The "Values" cell of a class variable: its trimmed level texts joined by single blanks; when
// the next text would take the joined length past kClassValuesLimit, "..." takes its place, the
// text ends and *truncated is set.
std::u16string joinedLevelTexts(const CfVariableObject* variable, bool* truncated);

// Builds "ClassLevels" (title "Class Level Information") from the data provider's class
// variables (classVariableAt from 0 until none). Gives 0, or -1 when there is no class variable
// or the table or a column cannot be created (no table is left then). Fit thread only.
core::Status buildClassLevels(core::FitState* state);

}  // namespace clustfit::tables
