// Reporting catalogue messages to the instance journal while keeping the worst severity.
// Only the thread that runs an entry point reports; workers return codes instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/fit_state.h"
#include "include/clustfit/kernel.h"

namespace clustfit::core {

// Message arguments in the order of the catalogue's signature.
inline CfMessageArg intArg(int64_t value) { return CfMessageArg{'i', 0, value, 0.0, nullptr}; }
inline CfMessageArg doubleArg(double value) { return CfMessageArg{'d', 0, 0, value, nullptr}; }
inline CfMessageArg textArg(std::string_view text) {
  return CfMessageArg{'t', static_cast<int32_t>(text.size()), 0, 0.0, text.data()};
}

// Writes message `code` at `severity` to the instance journal, prefixed by the severity
// directive when messages are formatted, and raises worstSeverity. Gives 0, the journal's
// status, or CLUSTFIT_HOST_NO_MEMORY. A message that formats to nothing leaves no trace.
// No state or no journal: nothing happens and 0 is given.
int32_t reportMessageArgs(
    FitState* state, int32_t severity, int32_t code, const CfMessageArg* args, int32_t argCount);

template <typename... Args>
int32_t reportMessage(FitState* state, int32_t severity, int32_t code, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    return reportMessageArgs(state, severity, code, nullptr, 0);
  } else {
    const CfMessageArg list[] = {args...};
    return reportMessageArgs(state, severity, code, list, static_cast<int32_t>(sizeof...(Args)));
  }
}

// Writes a plain text to a journal (level 0); used where no catalogue entry exists.
int32_t writeJournalText(CfJournal* journal, std::u16string_view text);

// Hands a progress text (ASCII) to the host through the instance journal, which keeps no entry
// of it. No state, journal or host: nothing happens.
void reportProgress(FitState* state, std::string_view text);

// Reports to a caller's journal before an instance exists.
int32_t reportToJournal(
    CfJournal* journal, int32_t severity, int32_t code, const CfMessageArg* args, int32_t argCount);

// Characters before the terminator of a UTF-16 text, bytes of a narrow one; 0 for none.
int64_t wideLength(const char16_t* text);
int64_t narrowLength(const char* text);

}  // namespace clustfit::core
