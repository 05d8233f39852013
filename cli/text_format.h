// Number and text formatting shared by the front end: shortest round-trip numbers (level
// texts, exports), the printed %g-like style, p-values, and UTF-8 checks and widths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clustfit::cli {

// The shortest text that reads back as exactly `value` ("2", "2.5", "1e+20"); "nan", "inf"
// and "-inf" for non-finite values.
std::string shortestNumberText(double value);

// Characters writeShortestNumber may write.
inline constexpr size_t kShortestNumberRoom = 32;

// Writes shortestNumberText(value) at `at`, without a string of its own, and gives the end:
// whole numbers that keep their plain digits are written directly (the exports write millions
// of them).
char* writeShortestNumber(char* at, double value);

// Appends shortestNumberText(value) to `out` the same way.
void appendShortestNumber(std::string* out, double value);

// `value` in the printf "%.<digits>g" style (digits 1 to 17), e.g. 7 digits: "1.234568",
// "1e-08", "1000000".
std::string significantText(double value, int digits = 7);

// A p-value as printed: "<.0001" below 1e-4, otherwise four decimals ("0.0456", "1.0000").
std::string pValueText(double p);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// Number of code points of UTF-8 text: the column width a terminal gives it (combining and
// wide characters are not treated specially).
int64_t displayWidth(std::string_view text);

// `text` as one line of a printed table: line breaks, tabs and other control characters shown
// as escapes ("\\n", "\\t", "\\x1b"), and text wider than `maxWidth` code points cut to
// `maxWidth` with "..." at its end. Exports keep the text as it is.
std::string printableText(std::string_view text, int64_t maxWidth);

}  // namespace clustfit::cli
