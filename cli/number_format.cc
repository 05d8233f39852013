// Column-wise number formatting for text tables.
#include "cli/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// A finite value as `digits` significant digits: its decimal exponent and how many of the
// digits are needed once trailing zeros go.
struct Significant {
  int exponent = 0;
  int needed = 1;
  bool negative = false;
};

Significant significant(double value, int digits) {
  Significant s;
  s.negative = std::signbit(value) && value != 0;
  if (value == 0) return s;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
  const char* mark = std::strchr(buffer, 'e');
  s.exponent = std::atoi(mark + 1);
  // Digits of the mantissa, sign and point left out, trailing zeros dropped.
  int count = 0;
  int last = 0;
  for (const char* c = buffer; c < mark; ++c) {
    if (*c < '0' || *c > '9') continue;
    ++count;
    if (*c != '0') last = count;
  }
  s.needed = std::max(1, last);
  return s;
}

// snprintf returns the full length even when it cuts, so the text must fit the 400 bytes. The
// column's choice of notation keeps it to about 24 characters at most.
std::string printed(const char* format, int decimals, double value) {
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, format, decimals, value);
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

std::vector<std::string> formatNumberColumn(std::span<const double> values, int digits) {
  digits = std::clamp(digits, 1, 17);
  int decimals = 0;  // fixed notation
  int mantissa = 0;  // decimals of the scientific mantissa
  int fixedWidth = 0;
  int scientificWidth = 0;
  bool wideExponent = false;
  for (const double value : values) {
    if (isMissing(value) || !std::isfinite(value)) continue;
    const Significant s = significant(value, digits);
    // Decimals that reach the last needed digit: 0.02263524 has exponent -2 and needs 7 digits, so
    // 7 - 1 + 2 = 8. For 1e20 the result is negative and the running maximum stays at 0 or above.
    decimals = std::max(decimals, s.needed - 1 - s.exponent);
    mantissa = std::max(mantissa, s.needed - 1);
    wideExponent |= std::abs(s.exponent) >= 100;
    fixedWidth = std::max(fixedWidth, (s.negative ? 1 : 0) + std::max(1, s.exponent + 1));
    scientificWidth = std::max(scientificWidth, s.negative ? 1 : 0);
  }
  fixedWidth += decimals > 0 ? decimals + 1 : 0;
  // One leading digit, the point with its decimals, and the exponent part: 4 characters as in
  // e+02, 5 as in e-300.
  scientificWidth += 1 + (mantissa > 0 ? mantissa + 1 : 0) + (wideExponent ? 5 : 4);
  // A tie goes to fixed notation. For -0.00012345 and 0.5 both widths are 11; for 123.4567 and
  // 0.0001234567 fixed needs 3 + 11 = 14 against 1 + 7 + 4 = 12, so the column turns scientific.
  const bool fixed = fixedWidth <= scientificWidth;
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const double value : values) {
    if (isMissing(value)) {
      texts.emplace_back(".");
    } else if (std::isnan(value)) {
      texts.emplace_back("nan");
    } else if (std::isinf(value)) {
      texts.emplace_back(value > 0 ? "inf" : "-inf");
    } else if (fixed) {
      // Fixed notation never shows "-0.000".
      const double shown = value == 0 ? 0.0 : value;
      std::string text = printed("%.*f", decimals, shown);
      if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
      texts.push_back(std::move(text));
    } else {
      texts.push_back(printed("%.*e", mantissa, value));
    }
  }
  return texts;
}

}  // namespace clustfit::cli
