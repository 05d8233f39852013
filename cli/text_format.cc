// Number and text formatting shared by the front end.
#include "cli/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace clustfit::cli {

std::string shortestNumberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  // Without a format argument, to_chars gives the shortest text that reads back exactly, at most
  // 24 characters for a double. It writes no terminator, so the length comes from the returned
  // pointer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

char* writeShortestNumber(char* at, double value) {
  // Below 1e15 a whole number's shortest digits are its own (its neighbours lie at most 1
  // apart), and the plain form wins unless the exponent form is shorter: "100000" is written
  // "1e+05", "120000" stays. Negative zero and the rest go through to_chars.
  if (value == std::trunc(value) && std::fabs(value) < 1e15 &&
      !(value == 0.0 && std::signbit(value))) {
    // Digits are produced last one first, so they fill this buffer from its end. At most 15 digits
    // and a sign are needed.
    char text[24];
    char* first = text + sizeof text;
    auto whole = static_cast<uint64_t>(std::fabs(value));
    int32_t count = 0;
    int32_t trailingZeros = 0;
    do {
      const auto digit = static_cast<char>('0' + whole % 10);
      // The two counts stay equal only until the first nonzero digit, so inner zeros are not
      // counted: 1002000 has three.
      if (digit == '0' && trailingZeros == count) ++trailingZeros;
      *--first = digit;
      ++count;
      whole /= 10;
    } while (whole != 0);
    // Without this, zero would have no significant digit.
    if (trailingZeros == count) trailingZeros = count - 1;  // zero itself
    const int32_t significant = count - trailingZeros;
    const int32_t exponentLength = significant == 1 ? 5 : significant + 5;  // "de+XX", "d.de+XX"
    // A tie keeps the plain form: 1200000 has 7 digits against 7 for "1.2e+06", while 12000000 has
    // 8 and falls through to to_chars. A minus sign lengthens both forms alike, so it is left out
    // of the comparison.
    if (count <= exponentLength) {
      if (value < 0.0) *--first = '-';
      const auto length = static_cast<size_t>(text + sizeof text - first);
      std::memcpy(at, first, length);
      return at + length;
    }
  }
  // NaN fails the equality above and the infinities fail the 1e15 limit, so both arrive here.
  if (!std::isfinite(value)) {
    const std::string text = shortestNumberText(value);
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }
  return std::to_chars(at, at + kShortestNumberRoom, value).ptr;
}

void appendShortestNumber(std::string* out, double value) {
  char text[kShortestNumberRoom];
  // The end pointer selects the iterator-range append, so `text` needs no terminator.
  out->append(text, writeShortestNumber(text, value));
}

std::string significantText(double value, int digits) {
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string pValueText(double p) {
  // NaN fails this comparison and is left to snprintf; exactly 1e-4 prints as "0.0001".
  if (p < 1e-4) return "<.0001";
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%.4f", p);
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t code;
    // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2 and the later
    // overlong check needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The remaining length includes the lead byte, so a sequence cut off by the end of the text
    // fails here, before p[i] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

int64_t displayWidth(std::string_view text) {
  int64_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string printableText(std::string_view text, int64_t maxWidth) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole.
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  // At least one character stays beside the ellipsis, so a `maxWidth` below 4 acts as 4. The width
  // is taken after escaping: a tab counts as two.
  const int64_t limit = std::max<int64_t>(maxWidth, 4);
  if (displayWidth(out) <= limit) return out;
  // Cut at a code point boundary, leaving room for the ellipsis.
  int64_t kept = 0;
  size_t end = 0;
  for (; end < out.size(); ++end) {
    if ((static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) continue;
    // Stopping at the lead byte of the first dropped character keeps all bytes of the one before.
    // With a limit of 10, seven code points stay.
    if (kept == limit - 3) break;
    ++kept;
  }
  out.resize(end);
  return out + "...";
}

}  // namespace clustfit::cli
