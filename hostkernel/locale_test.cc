// Locales and the UTF-8 converters: round trips with a character outside the basic plane,
// measuring, truncation at whole characters, and the replacement of invalid input.
#include "hostkernel/locale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

// Drives converters and locales through the kernel's service table, as a plug-in would. The
// fixture opens a fresh pair of converters for each test and releases both afterwards. Its helpers
// widen and narrow call convertText twice, first without a buffer to measure and then into a
// buffer sized from that answer, and check that both calls agree. The truncation test calls the
// service directly because it needs a buffer that is too small.
class Converters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses identifier 29; the locale test opens a pair with 20, so both names of UTF-8 are
    // covered.
    ASSERT_EQ(kernelObject()->openEncodingConverters(29, nullptr, &toWide_, &toNarrow_), 0);
  }
  void TearDown() override {
    kernelObject()->release(toWide_);
    kernelObject()->release(toNarrow_);
  }

  std::u16string widen(const std::string& text) {
    const KernelObject* kernel = kernelObject();
    const int64_t needed =
        kernel->convertText(toWide_, text.data(), static_cast<int64_t>(text.size()), nullptr, 0);
    // One unit more than the text needs, for the terminator. The '#' filler proves that the zero
    // checked below was written by convertText.
    std::u16string out(static_cast<size_t>(needed) + 1, u'#');
    const int64_t written = kernel->convertText(toWide_,
                                                text.data(),
                                                static_cast<int64_t>(text.size()),
                                                out.data(),
                                                static_cast<int64_t>(out.size()));
    EXPECT_EQ(written, needed);
    EXPECT_EQ(out[static_cast<size_t>(written)], u'\0');
    out.resize(static_cast<size_t>(written));
    return out;
  }

  std::string narrow(const std::u16string& text) {
    const KernelObject* kernel = kernelObject();
    const int64_t needed =
        kernel->convertText(toNarrow_, text.data(), static_cast<int64_t>(text.size()), nullptr, 0);
    // Exactly the measured size, unlike widen: the text must fit whole even when no unit is left
    // for a terminator.
    std::string out(static_cast<size_t>(needed), '#');
    const int64_t written = kernel->convertText(toNarrow_,
                                                text.data(),
                                                static_cast<int64_t>(text.size()),
                                                out.data(),
                                                static_cast<int64_t>(out.size()));
    EXPECT_EQ(written, needed);
    return out;
  }

  // Null from the start because gtest runs TearDown even when the assertion in SetUp fails.
  CfConverter* toWide_ = nullptr;
  CfConverter* toNarrow_ = nullptr;
};

// The 15 bytes of UTF-8 become 9 UTF-16 units, the last character taking two. The literal is split
// before "e" because a hex escape swallows every hex digit after it, so \x9F and e would be read
// as one number.
TEST_F(Converters, RoundTripWithFourByteCharacter) {
  // "Größe €" and U+1D11E MUSICAL SYMBOL G CLEF (F0 9D 84 9E; surrogates D834 DD1E).
  const std::string utf8 =
      "Gr\xC3\xB6\xC3\x9F"
      "e \xE2\x82\xAC\xF0\x9D\x84\x9E";
  const std::u16string utf16 = {u'G', u'r', 0x00F6, 0x00DF, u'e', u' ', 0x20AC, 0xD834, 0xDD1E};
  EXPECT_EQ(widen(utf8), utf16);
  EXPECT_EQ(narrow(utf16), utf8);
}

TEST_F(Converters, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::u16string expected;
  };
  const char16_t r = 0xFFFD;
  // One U+FFFD stands for each longest run that could have begun a valid character. E2 82 at the
  // end is such a run and gives one. In ED A0 80 the A0 may not follow ED, so each of the three
  // bytes gives its own; the same goes for F4 90 80 80 with four.
  const std::vector<Case> cases = {
      // The example of maximal subparts in the Unicode standard, section 3.9.
      {"standard example",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {u'a', r, r, r, u'b', r, u'c', r, r, u'd'}},
      {"overlong two-byte form", "\xC0\xAF", {r, r}},
      {"encoded surrogate", "\xED\xA0\x80", {r, r, r}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {r, r, r, r}},
      {"truncated at the end", "x\xE2\x82", {u'x', r}},
      {"bad lead byte", "\xFFok", {r, u'o', u'k'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widen(c.input), c.expected);
  }
  // A lone surrogate in UTF-16 becomes U+FFFD (EF BF BD).
  EXPECT_EQ(narrow(std::u16string{u'a', 0xDC00, u'b', 0xD800}),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(Converters, TruncatesAtWholeCharacters) {
  const std::string utf8 = "ab\xF0\x9D\x84\x9E";
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  // The surrogate pair does not fit behind "ab" in 3 units: only "ab" and a terminator.
  EXPECT_EQ(kernelObject()->convertText(toWide_, utf8.data(), 6, out, 3), 2);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], u'b');
  EXPECT_EQ(out[2], u'\0');
  const std::u16string wide = {u'a', 0x20AC};
  // 'a' takes one byte and the euro sign needs three. Two bytes are left, so it is dropped whole
  // and the terminator follows 'a'.
  char bytes[3] = {'#', '#', '#'};
  EXPECT_EQ(kernelObject()->convertText(toNarrow_, wide.data(), 2, bytes, 3), 1);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], '\0');
}

TEST(Locale, SameObjectPerNameAndOnlyUtf8Encodings) {
  const KernelObject* kernel = kernelObject();
  CfLocale* locale = kernel->getLocale(u"en_US", 5);
  ASSERT_NE(locale, nullptr);
  // Length 5 cuts this to "en_US", so the lookup must find the existing object.
  EXPECT_EQ(kernel->getLocale(u"en_US_extra", 5), locale);
  EXPECT_NE(kernel->getLocale(u"de_DE", 5), locale);
  EXPECT_EQ(kernel->getLocale(nullptr, 0), nullptr);
  // Locales are kept for the process; release does not free them.
  kernel->release(locale);
  // Length 0 reads up to the terminator and arrives at the same name.
  EXPECT_EQ(kernel->getLocale(u"en_US", 0), locale);

  CfConverter* toWide = nullptr;
  CfConverter* toNarrow = nullptr;
  ASSERT_EQ(kernel->openEncodingConverters(20, nullptr, &toWide, &toNarrow), 0);
  EXPECT_NE(toWide, nullptr);
  EXPECT_NE(toNarrow, nullptr);
  kernel->release(toWide);
  kernel->release(toNarrow);
  // Both variables still hold the released pointers here, so the null checks below show that a
  // failed call clears its outputs.
  EXPECT_EQ(kernel->openEncodingConverters(1252, nullptr, &toWide, &toNarrow),
            CLUSTFIT_HOST_NOT_FOUND);
  EXPECT_EQ(toWide, nullptr);
  EXPECT_EQ(toNarrow, nullptr);
}

}  // namespace
}  // namespace clustfit::kernel
