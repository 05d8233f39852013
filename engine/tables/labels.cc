// Label and text formatting for the output tables. The short patterns are expanded here rather
// than through the host so that a table can be built without a catalogue entry for them; the
// expansion writes exactly what the host formatter writes for the same pattern and arguments.
#include "engine/tables/labels.h"

#include <algorithm>
#include <cstring>

#include "engine/host/services.h"
#include "include/clustfit/status.h"

namespace clustfit::tables {
namespace {

// Turns catalogue codes, short patterns and class level texts into the texts the output tables
// show. Catalogue messages are formatted by the host into the state's one message buffer, and
// labelText copies them out at once, so a caller that holds several labels needs labelText rather
// than formatLabel. Patterns take another path: both formatText forms expand them into a string of
// their own, without touching the state. Text arguments are converted by appendUtf8, and
// utf16Length runs the same conversion, so a measured width agrees with what is written.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character; *consumed gets the bytes taken (at least 1). Well-formed sequences
// follow Table 3-7 of the Unicode standard (no overlong forms, surrogates or code points above
// U+10FFFF); an ill-formed one gives U+FFFD for its maximal subpart.
char32_t decodeUtf8(std::string_view text, size_t* consumed) {
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs a non-empty `text`, as byte 0 is read unchecked; appendUtf8 calls this only while bytes
  // remain.
  const unsigned char lead = byteAt(0);
  *consumed = 1;
  if (lead < 0x80) return lead;
  int trailing = 0;
  // Range allowed for the next byte. Only the byte after the lead is ever narrowed: E0 80 80 would
  // be an overlong form, so E0 raises the lower bound to A0, and ED lowers the upper one to 9F to
  // keep out the surrogates.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }
  for (int i = 1; i <= trailing; ++i) {
    if (static_cast<size_t>(i) >= text.size()) return kReplacement;
    const unsigned char next = byteAt(static_cast<size_t>(i));
    // The refused byte is not counted in *consumed, so the caller decodes it again as a lead: E2
    // 82 41 gives one U+FFFD for two bytes, then 'A'.
    if (next < low || next > high) return kReplacement;
    // Each trailing byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
    *consumed = static_cast<size_t>(i) + 1;
    low = 0x80;
    high = 0xBF;
  }
  return value;
}

// Code points from U+10000 on take two units. U+1F600 less 0x10000 is 0xF600, whose upper bits
// 0x3D give D83D and whose lower ten bits 0x200 give DE00.
void appendCharacter(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// The counted text of a 't' argument, cut at its first zero byte as C's "%.*s" does.
std::string_view countedText(const CfMessageArg& arg) {
  if (arg.text == nullptr) return {};
  size_t length = arg.textLength < 0 ? std::strlen(arg.text) : static_cast<size_t>(arg.textLength);
  // The search stays within `length`, so counted text needs no terminator of its own.
  if (const void* zero = std::memchr(arg.text, '\0', length)) {
    length = static_cast<size_t>(static_cast<const char*>(zero) - arg.text);
  }
  return std::string_view(arg.text, length);
}

// Expands the pattern into `out`; false for an unknown placeholder or a bad argument.
bool expandPattern(std::u16string_view pattern,
                   const CfMessageArg* args,
                   int32_t argCount,
                   std::u16string& out) {
  constexpr std::u16string_view kInteger = u"%d";
  constexpr std::u16string_view kText = u"%.*hs";
  constexpr std::u16string_view kPercent = u"%%";
  int32_t next = 0;
  // Hands out the arguments strictly in order. One of the wrong kind, or none left, gives null
  // without moving on, and the expansion then fails.
  const auto take = [&](int32_t kind) -> const CfMessageArg* {
    if (args == nullptr || next >= argCount || args[next].kind != kind) return nullptr;
    return &args[next++];
  };
  size_t i = 0;
  while (i < pattern.size()) {
    const std::u16string_view rest = pattern.substr(i);
    if (pattern[i] != u'%') {
      out.push_back(pattern[i]);
      ++i;
    } else if (rest.starts_with(kPercent)) {
      out.push_back(u'%');
      i += kPercent.size();
    } else if (rest.starts_with(kInteger)) {
      const CfMessageArg* arg = take('i');
      if (arg == nullptr) return false;
      // The cast keeps the low 32 bits, so 4294967298 is written as 2.
      for (char c : std::to_string(static_cast<int32_t>(arg->integer))) out.push_back(c);
      i += kInteger.size();
    } else if (rest.starts_with(kText)) {
      const CfMessageArg* arg = take('t');
      // A null text with a zero or negative count is an empty text; only a positive count makes it
      // an error.
      if (arg == nullptr || (arg->text == nullptr && arg->textLength > 0)) return false;
      appendUtf8(countedText(*arg), out);
      i += kText.size();
    } else {
      // What was appended before the failure stays in `out`; both formatText forms discard it.
      return false;
    }
  }
  return true;
}

}  // namespace

const char16_t* formatLabel(core::FitState* state,
                            int32_t code,
                            int64_t* outLength,
                            const CfMessageArg* args,
                            int32_t argCount) {
  *outLength = 0;
  if (state == nullptr || !host::canFormatMessages()) return nullptr;
  int64_t length = 0;
  const int32_t status = host::formatMessage(state->journal,
                                             code,
                                             state->messageBuffer,
                                             core::kMessageBufferChars + 1,
                                             &length,
                                             args,
                                             argCount);
  if (status != 0 || length <= 0) return nullptr;
  // journalFormat gives the full length; the buffer holds at most its capacity.
  *outLength = std::min<int64_t>(length, core::kMessageBufferChars);
  return state->messageBuffer;
}

std::u16string labelText(core::FitState* state,
                         int32_t code,
                         const CfMessageArg* args,
                         int32_t argCount) {
  int64_t length = 0;
  const char16_t* text = formatLabel(state, code, &length, args, argCount);
  if (text == nullptr) return {};
  return std::u16string(text, static_cast<size_t>(length));
}

int32_t formatText(const CfLocale* /*locale*/,
                   const char16_t* pattern,
                   int64_t patternLength,
                   char16_t* buffer,
                   int64_t capacity,
                   int64_t* outLength,
                   const CfMessageArg* args,
                   int32_t argCount) {
  // Both outputs are emptied before the checks, so a failure return leaves a terminated empty text
  // and a length of 0.
  if (outLength != nullptr) *outLength = 0;
  if (buffer != nullptr && capacity > 0) buffer[0] = u'\0';
  if (pattern == nullptr || patternLength < 0) return CLUSTFIT_HOST_INVALID;
  std::u16string text;
  if (!expandPattern(
          std::u16string_view(pattern, static_cast<size_t>(patternLength)), args, argCount, text)) {
    return CLUSTFIT_HOST_INVALID;
  }
  // A call without a buffer still checks the pattern and its arguments, but *outLength stays 0 and
  // does not tell the size needed.
  if (buffer == nullptr || capacity <= 0) return 0;
  // `capacity` is at least 1 here, so capacity - 1 cannot turn negative before it becomes a
  // size_t.
  const size_t kept = std::min(text.size(), static_cast<size_t>(capacity - 1));
  text.copy(buffer, kept);
  buffer[kept] = u'\0';
  if (outLength != nullptr) *outLength = static_cast<int64_t>(kept);
  return 0;
}

std::u16string formatText(const CfLocale* /*locale*/,
                          std::u16string_view pattern,
                          const CfMessageArg* args,
                          int32_t argCount) {
  std::u16string text;
  if (!expandPattern(pattern, args, argCount, text)) return {};
  return text;
}

void appendUtf8(std::string_view text, std::u16string& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t consumed = 1;
    appendCharacter(decodeUtf8(text.substr(i), &consumed), out);
    // decodeUtf8 takes at least one byte even from ill-formed text, so the loop ends.
    i += consumed;
  }
}

// Converts the text in full and counts units, not code points: a two-byte letter such as C3 A9
// counts 1, a four-byte character 2.
int64_t utf16Length(std::string_view text) {
  std::u16string wide;
  appendUtf8(text, wide);
  return static_cast<int64_t>(wide.size());
}

int64_t trimmedLength(const char* text, int64_t length) {
  if (text == nullptr) return 0;
  while (length > 0 && text[length - 1] == ' ') --length;
  // Turns a negative `length`, which the loop leaves alone, into 0.
  return std::max<int64_t>(length, 0);
}

// The result is a view into the variable's own bytes and must not outlive them. Without
// levelTextLengths every level counts as empty, since no length is guessed from the text.
std::string_view levelText(const CfVariableObject* variable, int32_t level) {
  if (variable == nullptr || variable->levelTexts == nullptr || level < 0 ||
      level >= variable->levelCount) {
    return {};
  }
  const char* text = variable->levelTexts[level];
  const int64_t length =
      variable->levelTextLengths != nullptr ? variable->levelTextLengths[level] : 0;
  return std::string_view(text, static_cast<size_t>(trimmedLength(text, length)));
}

std::string_view variableName(const CfVariableObject* variable) {
  if (variable == nullptr || variable->name == nullptr || variable->nameLength <= 0) return {};
  return std::string_view(variable->name, static_cast<size_t>(variable->nameLength));
}

int32_t longestLevelText(const CfVariableObject* variable) {
  int64_t longest = 0;
  // No variable, or one without levels, skips the loop and gives 0.
  const int32_t levels = variable != nullptr ? variable->levelCount : 0;
  for (int32_t level = 0; level < levels; ++level) {
    longest = std::max(longest, utf16Length(levelText(variable, level)));
  }
  return static_cast<int32_t>(longest);
}

}  // namespace clustfit::tables
