/*
 * Tests how a column of numbers picks its notation and decimals, and how text is escaped and
 * shortened for display. The number cases sit in one table of inputs and expected texts and run
 * through the same loop at the default of 7 digits; the text checks stand one by one.
 */
#include "cli/number_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

TEST(FormatNumberColumn, OneNotationAndOneNumberOfDecimalsPerColumn) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<std::string> texts;
  };
  // The missing value comes from the library's own helper because it must print as "." while a
  // quiet NaN in the same column prints as "nan".
  const double m = missingValue();
  const Case cases[] = {
      {"decimals of the most demanding value", {1.23456789, -0.5}, {"1.234568", "-0.500000"}},
      {"a correlation matrix column", {1, 0.3933815}, {"1.0000000", "0.3933815"}},
      {"whole numbers keep no decimals", {59, 4, -12}, {"59", "4", "-12"}},
      {"seven digits of a small value", {0.02263524, 1.5}, {"0.02263524", "1.50000000"}},
      {"missing and non-finite cells take no part",
       {m, 2.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()},
       {".", "2.5", "inf", "nan"}},
      // Fixed notation would need 13 decimals beside a number in the hundreds.
      {"scientific when fixed would be wider",
       {123.4567, 0.0001234567},
       {"1.234567e+02", "1.234567e-04"}},
      {"large and small magnitudes", {1e20, 1}, {"1e+20", "1e+00"}},
      {"three-digit exponents", {1e-300, 2}, {"1e-300", "2e+00"}},
      {"rounding carries into the next digit", {9.99999999, 0.5}, {"10.0", "0.5"}},
      {"a tiny value beside a large one", {-1e-9, 1000}, {"-1e-09", "1e+03"}},
      {"negative values below a point", {-0.00012345, 0.5}, {"-0.00012345", "0.50000000"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatNumberColumn(c.values), c.texts);
  }
  EXPECT_TRUE(formatNumberColumn({}).empty());
}

TEST(PrintableText, ControlCharactersEscapedAndLongTextsShortened) {
  EXPECT_EQ(printableText("plain", 60), "plain");
  EXPECT_EQ(printableText("two\nlines\r\tand\x1b", 60), "two\\nlines\\r\\tand\\x1b");
  EXPECT_EQ(printableText("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(printableText("abcdefghijk", 10), "abcdefg...");
  // A cut never splits a character: seven code points of two bytes each, then the ellipsis.
  const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  const std::string cut = printableText(accents + accents, 10);
  // Sixteen characters are over the limit of 10, so 7 stay, which is 14 bytes, and the three dots
  // fill the rest. The width below counts 10 although the string has 17 bytes.
  EXPECT_EQ(cut, accents.substr(0, 14) + "...");
  EXPECT_TRUE(isValidUtf8(cut));
  EXPECT_EQ(displayWidth(cut), 10);
}

}  // namespace
}  // namespace clustfit::cli
