// Texts of the output tables: catalogue labels formatted through the instance journal into the
// FitState's message buffer, the engine's own short patterns ("Prm%d", "Level%d", "Intercept%d",
// "%.*hs") formatted the way the host's text formatter writes them, and the trimmed level texts
// of class variables. Narrow texts are UTF-8; everything handed to the table service as wide
// text is UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/fit_state.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/kernel.h"

namespace clustfit::tables {

// Formats catalogue message `code` with its arguments through journalFormat of the instance
// journal (the host's default journal when the state has none) into state->messageBuffer
// (kMessageBufferChars characters at most, terminated). Gives the buffer and its length in
// *outLength, or none (and 0) when formatting fails or gives an empty text. The text stays
// valid until the next use of the message buffer.
const char16_t* formatLabel(core::FitState* state,
                            int32_t code,
                            int64_t* outLength,
                            const CfMessageArg* args = nullptr,
                            int32_t argCount = 0);

// formatLabel with the arguments listed in the order of the catalogue's signature.
template <typename... Args>
const char16_t* formatLabel(
    core::FitState* state, int32_t code, int64_t* outLength, CfMessageArg first, Args... rest) {
  const CfMessageArg list[] = {first, rest...};
  return formatLabel(state, code, outLength, list, static_cast<int32_t>(1 + sizeof...(Args)));
}

// The formatted label as an owned text; empty when formatting fails.
std::u16string labelText(core::FitState* state,
                         int32_t code,
                         const CfMessageArg* args = nullptr,
                         int32_t argCount = 0);

// Formats `pattern` into `buffer` (capacity characters including the terminator; the text is
// cut to capacity - 1 characters and terminated) and gives the characters written in
// *outLength. Placeholders: %d (an 'i' argument, written as a 32-bit integer), %.*hs (a 't'
// argument: counted UTF-8 text that also ends at a zero byte; a negative count reads to the zero
// byte) and %%. Numbers do not depend on the locale, which may be none. Gives 0, or
// CLUSTFIT_HOST_INVALID (and an empty text) for an unknown placeholder or a missing or
// mismatched argument.
int32_t formatText(const CfLocale* locale,
                   const char16_t* pattern,
                   int64_t patternLength,
                   char16_t* buffer,
                   int64_t capacity,
                   int64_t* outLength,
                   const CfMessageArg* args,
                   int32_t argCount);

// formatText into an owned text; empty on failure.
std::u16string formatText(const CfLocale* locale,
                          std::u16string_view pattern,
                          const CfMessageArg* args,
                          int32_t argCount);

// Appends UTF-8 `text` as UTF-16; an ill-formed sequence becomes U+FFFD.
void appendUtf8(std::string_view text, std::u16string& out);

// Characters of `text` once converted to UTF-16.
int64_t utf16Length(std::string_view text);

// Length of `text` without its trailing blanks.
int64_t trimmedLength(const char* text, int64_t length);

// The text of level `level` of a class variable without trailing blanks; empty for a level
// outside the variable's levels or a variable without texts.
std::string_view levelText(const CfVariableObject* variable, int32_t level);

// The variable's name; empty without one.
std::string_view variableName(const CfVariableObject* variable);

// UTF-16 characters of the variable's longest trimmed level text.
int32_t longestLevelText(const CfVariableObject* variable);

}  // namespace clustfit::tables
