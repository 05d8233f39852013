// The host format syntax and the resolution of message codes. Placeholders: %d (a 32-bit
// integer), %g (C's %g, 6 significant digits), %-12g (the same, left-aligned in 12 columns),
// %Bg (C's %.12g: at most 12 significant digits, trailing zeros dropped, exponent form as C
// writes it, e.g. "1.11022302463e-09"), %.*hs (counted UTF-8 text), %% and %n (a line break).
// Numbers never depend on the locale; the host's missing value is written ".".
#include "hostkernel/message_format.h"

#include <array>
#include <charconv>
#include <cstring>

#include "hostkernel/catalogue_client.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

// Engine codes occupy one block of the message group; ids outside the catalogue's ranges
// inside this block are left to the catalogue to refuse.
constexpr uint32_t kGroupBlockSize = 0x800;

// Significant digits of %g and %Bg.
constexpr int kShortPrecision = 6;
constexpr int kBestPrecision = 12;

struct HostMessage {
  int32_t code;
  const char* symbol;
  const char16_t* text;
};

constexpr std::array<HostMessage, 6> kHostMessages = {{
    {CLUSTFIT_HOST_NO_MEMORY, "CLUSTFIT_HOST_NO_MEMORY", u"Insufficient memory."},
    {CLUSTFIT_HOST_INVALID,
     "CLUSTFIT_HOST_INVALID",
     u"The object is not valid, or the calling thread has no context."},
    {CLUSTFIT_HOST_NOT_FOUND, "CLUSTFIT_HOST_NOT_FOUND", u"The message was not found."},
    {CLUSTFIT_HOST_NO_TABLE, "CLUSTFIT_HOST_NO_TABLE", u"The message table is not available."},
    {CLUSTFIT_HOST_NO_VALUE, "CLUSTFIT_HOST_NO_VALUE", u"There is no value to return."},
    {CLUSTFIT_HOST_BUFFER_SMALL, "CLUSTFIT_HOST_BUFFER_SMALL", u"The buffer is too small."},
}};

const HostMessage* findHostMessage(uint32_t code) {
  for (const HostMessage& message : kHostMessages) {
    if (static_cast<uint32_t>(message.code) == code) {
      return &message;
    }
  }
  return nullptr;
}

// Catalogue id of an engine code, or -1 when the code is not in the engine's block.
int32_t engineId(uint32_t code) {
  const uint32_t offset = code - static_cast<uint32_t>(CLUSTFIT_MESSAGE_BASE);
  return offset < kGroupBlockSize ? static_cast<int32_t>(offset) : -1;
}

void appendAscii(const char* text, std::u16string& out) {
  for (; *text != '\0'; ++text) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  }
}

// As C's "%.<precision>g" in the "C" locale, whatever locale the program runs in.
void appendDouble(double value, int precision, std::u16string& out) {
  if (isMissing(value)) {
    out.push_back(u'.');
    return;
  }
  std::array<char, 64> buffer{};
  const std::to_chars_result result = std::to_chars(
      buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, precision);
  for (const char* c = buffer.data(); c != result.ptr; ++c) {
    out.push_back(static_cast<char16_t>(*c));
  }
}

// Appends a counted narrow text. Like C's "%.*s", the text also ends at a zero byte, and a
// negative count means "up to the zero byte".
bool appendCountedText(const CfMessageArg& arg, std::u16string& out) {
  if (arg.text == nullptr) {
    return arg.textLength <= 0;
  }
  size_t length = arg.textLength < 0 ? std::strlen(arg.text) : static_cast<size_t>(arg.textLength);
  if (const void* zero = std::memchr(arg.text, '\0', length)) {
    length = static_cast<size_t>(static_cast<const char*>(zero) - arg.text);
  }
  out += utf8ToUtf16(std::string_view(arg.text, length));
  return true;
}

enum class Directive { kPercent, kLineBreak, kInteger, kDouble, kDoubleLeft12, kDoubleBest, kText };

struct Placeholder {
  std::u16string_view spelling;
  Directive directive;
};

constexpr std::array<Placeholder, 7> kPlaceholders = {{
    {u"%%", Directive::kPercent},
    {u"%n", Directive::kLineBreak},
    {u"%d", Directive::kInteger},
    {u"%g", Directive::kDouble},
    {u"%-12g", Directive::kDoubleLeft12},
    {u"%Bg", Directive::kDoubleBest},
    {u"%.*hs", Directive::kText},
}};

const Placeholder* matchPlaceholder(std::u16string_view rest) {
  for (const Placeholder& placeholder : kPlaceholders) {
    if (rest.substr(0, placeholder.spelling.size()) == placeholder.spelling) {
      return &placeholder;
    }
  }
  return nullptr;
}

int32_t argumentKind(Directive directive) {
  switch (directive) {
    case Directive::kInteger:
      return 'i';
    case Directive::kDouble:
    case Directive::kDoubleLeft12:
    case Directive::kDoubleBest:
      return 'd';
    case Directive::kText:
      return 't';
    default:
      return 0;
  }
}

// Expands one placeholder, consuming its argument. False for a missing or mismatched one.
bool expand(Directive directive,
            const CfMessageArg* args,
            int32_t argCount,
            int32_t& next,
            std::u16string& out) {
  const int32_t kind = argumentKind(directive);
  const CfMessageArg* arg = nullptr;
  if (kind != 0) {
    if (args == nullptr || next >= argCount || args[next].kind != kind) {
      return false;
    }
    arg = &args[next++];
  }
  switch (directive) {
    case Directive::kPercent:
      out.push_back(u'%');
      return true;
    case Directive::kLineBreak:
      out.push_back(u'\n');
      return true;
    case Directive::kInteger:
      appendAscii(std::to_string(static_cast<int32_t>(arg->integer)).c_str(), out);
      return true;
    case Directive::kDouble:
      appendDouble(arg->real, kShortPrecision, out);
      return true;
    case Directive::kDoubleLeft12: {
      const size_t start = out.size();
      appendDouble(arg->real, kShortPrecision, out);
      if (out.size() - start < 12) {
        out.append(12 - (out.size() - start), u' ');
      }
      return true;
    }
    case Directive::kDoubleBest:
      appendDouble(arg->real, kBestPrecision, out);
      return true;
    case Directive::kText:
      return appendCountedText(*arg, out);
  }
  return false;
}

}  // namespace

int32_t formatPattern(std::u16string_view pattern,
                      const CfMessageArg* args,
                      int32_t argCount,
                      std::u16string& out) {
  out.clear();
  int32_t next = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != u'%') {
      out.push_back(pattern[i]);
      ++i;
      continue;
    }
    const Placeholder* placeholder = matchPlaceholder(pattern.substr(i));
    if (placeholder == nullptr || !expand(placeholder->directive, args, argCount, next, out)) {
      out.clear();
      return CLUSTFIT_HOST_INVALID;
    }
    i += placeholder->spelling.size();
  }
  return 0;
}

int32_t formatMessage(int64_t code,
                      const CfMessageArg* args,
                      int32_t argCount,
                      std::u16string& out) {
  out.clear();
  const uint32_t low = static_cast<uint32_t>(code);
  if (const int32_t id = engineId(low); id >= 0) {
    std::u16string_view pattern;
    const int32_t status = catalogueText(id, &pattern, /*signature=*/nullptr);
    if (status != 0) {
      return status;
    }
    return formatPattern(pattern, args, argCount, out);
  }
  if (const HostMessage* message = findHostMessage(low)) {
    return formatPattern(message->text, args, argCount, out);
  }
  return CLUSTFIT_HOST_NOT_FOUND;
}

std::string messageSymbol(int64_t code) {
  const uint32_t low = static_cast<uint32_t>(code);
  if (const int32_t id = engineId(low); id >= 0) {
    std::string symbol;
    return catalogueSymbol(id, &symbol) == 0 ? symbol : std::string();
  }
  if (const HostMessage* message = findHostMessage(low)) {
    return message->symbol;
  }
  return {};
}

}  // namespace clustfit::kernel
