// reportMessage: measure, format behind the severity directive, write, raise worstSeverity.
#include "engine/core/message_reporting.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "engine/host/services.h"

namespace clustfit::core {
namespace {

// Journal directives that the host expands into its severity labels.
const char16_t* directiveFor(int32_t severity) {
  switch (severity) {
    case CLUSTFIT_SEVERITY_NOTE:
      return u"%3z";
    case CLUSTFIT_SEVERITY_ACCEPTED:
      return u"%2z";
    case CLUSTFIT_SEVERITY_ERROR:
      return u"%1z";
    default:
      return nullptr;
  }
}

constexpr int64_t kDirectiveChars = 3;

// Formats the message behind the directive into the message buffer (or a pool buffer for
// long texts) and writes it to the journal.
int32_t writeWithDirective(FitState* state,
                           const char16_t* directive,
                           int32_t code,
                           int64_t length,
                           const CfMessageArg* args,
                           int32_t argCount) {
  char16_t* buffer = state->messageBuffer;
  if (kDirectiveChars + length > kMessageBufferChars) {
    // Long messages take a pool buffer; it is freed with the instance pool.
    buffer = static_cast<char16_t*>(host::allocateZeroed(
        state->instancePool, static_cast<uint64_t>((kDirectiveChars + length) * 2 + 2)));
    if (buffer == nullptr) return CLUSTFIT_HOST_NO_MEMORY;
  }
  std::copy(directive, directive + kDirectiveChars, buffer);
  int64_t written = 0;
  int32_t status = host::formatMessage(
      state->journal, code, buffer + kDirectiveChars, length + 1, &written, args, argCount);
  if (status != 0) return status;
  return host::writeJournal(state->journal, buffer, kDirectiveChars + length);
}

}  // namespace

int32_t reportMessageArgs(
    FitState* state, int32_t severity, int32_t code, const CfMessageArg* args, int32_t argCount) {
  if (state == nullptr || state->journal == nullptr) return 0;
  if (!host::hostPresent()) return 0;

  const char16_t* directive = state->formattedMessages ? directiveFor(severity) : nullptr;
  int32_t status = 0;
  if (directive != nullptr) {
    int64_t length = 0;
    status = host::formatMessage(state->journal, code, nullptr, 0, &length, args, argCount);
    if (status == 0 && length == 0) return 0;
    // A message that cannot be formatted still counts: its severity must reach the host.
    if (status == 0) status = writeWithDirective(state, directive, code, length, args, argCount);
  } else {
    status = host::reportToJournal(state->journal, severity, code, args, argCount);
  }
  state->worstSeverity = std::max(state->worstSeverity, severity);
  return status;
}

int32_t writeJournalText(CfJournal* journal, std::u16string_view text) {
  if (journal == nullptr || !host::hostPresent()) return 0;
  return host::writeJournal(journal, text.data(), static_cast<int64_t>(text.size()));
}

void reportProgress(FitState* state, std::string_view text) {
  if (state == nullptr || state->journal == nullptr || text.empty() || !host::hostPresent()) {
    return;
  }
  char16_t wide[160];
  const size_t length = std::min(text.size(), std::size(wide));
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), wide);
  host::writeProgress(state->journal, wide, static_cast<int64_t>(length));
}

int32_t reportToJournal(CfJournal* journal,
                        int32_t severity,
                        int32_t code,
                        const CfMessageArg* args,
                        int32_t argCount) {
  if (journal == nullptr || !host::hostPresent()) return 0;
  return host::reportToJournal(journal, severity, code, args, argCount);
}

int64_t wideLength(const char16_t* text) {
  if (text == nullptr) return 0;
  return static_cast<int64_t>(std::char_traits<char16_t>::length(text));
}

int64_t narrowLength(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int64_t>(std::char_traits<char>::length(text));
}

}  // namespace clustfit::core
