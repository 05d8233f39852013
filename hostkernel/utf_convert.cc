// UTF-8 decoding follows the table of well-formed byte sequences of the Unicode standard
// (Table 3-7): the lead byte fixes the length and the allowed range of the second byte, which
// excludes overlong forms, surrogates and code points above U+10FFFF.
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

// Decodes one character at text[0..]; sets *consumed to the bytes taken (at least 1). An
// ill-formed sequence gives U+FFFD and consumes its maximal subpart.
char32_t decodeUtf8(std::string_view text, size_t* consumed) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  *consumed = 1;
  if (lead < 0x80) {
    return lead;
  }
  int trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return kReplacementCharacter;
  }
  for (int i = 1; i <= trailing; ++i) {
    if (static_cast<size_t>(i) >= text.size()) {
      return kReplacementCharacter;
    }
    const unsigned char next = byte(i);
    if (next < low || next > high) {
      return kReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
    *consumed = i + 1;
    low = 0x80;
    high = 0xBF;
  }
  return value;
}

// Decodes one character of UTF-16; a lone surrogate gives U+FFFD.
char32_t decodeUtf16(std::u16string_view text, size_t* consumed) {
  const char16_t first = text[0];
  *consumed = 1;
  if (first < 0xD800 || first > 0xDFFF) {
    return first;
  }
  if (first <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    *consumed = 2;
    return 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (text[1] - 0xDC00);
  }
  return kReplacementCharacter;
}

int encodeUtf16(char32_t c, char16_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

int encodeUtf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Shared driver: decode with `Decode`, encode with `Encode` into units of type Out.
template <typename In, typename Out, typename Decode, typename Encode>
int64_t convert(std::basic_string_view<In> text,
                Out* output,
                int64_t capacity,
                int64_t* written,
                Decode decode,
                Encode encode) {
  int64_t needed = 0;
  int64_t stored = 0;
  bool full = output == nullptr || capacity <= 0;
  size_t position = 0;
  while (position < text.size()) {
    size_t consumed = 0;
    const char32_t c = decode(text.substr(position), &consumed);
    position += consumed;
    Out units[4];
    const int count = encode(c, units);
    needed += count;
    // Once a character does not fit, later ones are not written either, so the output is
    // always a prefix of the text.
    if (!full && stored + count <= capacity) {
      for (int i = 0; i < count; ++i) {
        output[stored + i] = units[i];
      }
      stored += count;
    } else {
      full = true;
    }
  }
  if (output != nullptr && stored < capacity) {
    output[stored] = 0;
  }
  if (written != nullptr) {
    *written = stored;
  }
  return needed;
}

}  // namespace

std::u16string_view textView(const char16_t* text, int64_t length) {
  if (text == nullptr) {
    return {};
  }
  if (length > 0) {
    return std::u16string_view(text, static_cast<size_t>(length));
  }
  return std::u16string_view(text);
}

int64_t utf8ToUtf16(std::string_view text, char16_t* output, int64_t capacity, int64_t* written) {
  return convert(text, output, capacity, written, decodeUtf8, encodeUtf16);
}

int64_t utf16ToUtf8(std::u16string_view text, char* output, int64_t capacity, int64_t* written) {
  return convert(text, output, capacity, written, decodeUtf16, encodeUtf8);
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out(static_cast<size_t>(utf8ToUtf16(text, nullptr, 0, nullptr)), u'\0');
  utf8ToUtf16(text, out.data(), static_cast<int64_t>(out.size()), nullptr);
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out(static_cast<size_t>(utf16ToUtf8(text, nullptr, 0, nullptr)), '\0');
  utf16ToUtf8(text, out.data(), static_cast<int64_t>(out.size()), nullptr);
  return out;
}

}  // namespace clustfit::kernel
