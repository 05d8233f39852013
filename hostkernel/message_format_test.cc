// The host format syntax against C's printf conventions (expected texts computed
// independently with C-style "%g" / "%.12g" formatting), and message codes resolved through
// the loaded catalogue plug-in and the host's own texts.
#include "hostkernel/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostkernel/catalogue_client.h"

namespace clustfit::kernel {
namespace {

// Tests formatting from the bottom up: patterns given directly to formatPattern, then codes
// resolved by formatMessage and messageSymbol, then the catalogue calls underneath them. Most
// tests walk a table of cases whose argument vector supplies both the array and its count. The
// small builders set the kind letter that a placeholder is matched against, together with the one
// value field that goes with it. The engine code and catalogue tests need the catalogue plug-in
// and are tied to its 148 entries, indexed 0 to 147.
CfMessageArg integerArg(int64_t value) { return CfMessageArg{'i', 0, value, 0.0, nullptr}; }

// Kind 'd' serves %g, %-12g and %Bg alike; they differ only in precision and padding.
CfMessageArg realArg(double value) { return CfMessageArg{'d', 0, 0, value, nullptr}; }

// The length counts bytes and is passed on unchecked, so a case can cut a text short or pair a
// null text with a count.
CfMessageArg textArg(const char* text, int32_t length) {
  return CfMessageArg{'t', length, 0, 0.0, text};
}

// strlen counts bytes, not characters: "Zürich" in UTF-8 has 7 bytes for 6 characters.
CfMessageArg textArg(const char* text) {
  return textArg(text, static_cast<int32_t>(std::strlen(text)));
}

struct PatternCase {
  const char* name;
  std::u16string pattern;
  std::vector<CfMessageArg> args;
  // Left empty in the table of invalid cases, where the test checks for empty output instead.
  std::u16string expected;
};

TEST(FormatPattern, ExpandsEveryPlaceholder) {
  // Some cases rest on exact numbers. 0xFFFFFFFF is 4294967295 in the 64-bit field, and %d keeps
  // the low 32 bits, giving -1. For %-12g, "0.05" has 4 characters and gets 8 spaces, while
  // "-1.23457e+08" has exactly 12 and gets none. 0.1 + 0.2 is slightly more than 0.3 as a double,
  // but the excess lies beyond the 12 digits of %Bg.
  const PatternCase cases[] = {
      {"plain text", u"Pr > |Z|", {}, u"Pr > |Z|"},
      {"percent", u"%g%% Lower", {realArg(95)}, u"95% Lower"},
      {"line break", u"%nLog for thread %d.", {integerArg(2)}, u"\nLog for thread 2."},
      {"negative integer", u"%d", {integerArg(-17)}, u"-17"},
      {"integer carried as 64 bits", u"%d", {integerArg(0xFFFFFFFFll)}, u"-1"},
      {"g six digits", u"%g", {realArg(1.110223024625157e-9)}, u"1.11022e-09"},
      {"g large", u"%g", {realArg(123456789012345.0)}, u"1.23457e+14"},
      {"left 12", u"[%-12g]", {realArg(0.05)}, u"[0.05        ]"},
      {"left 12 exponent", u"[%-12g]", {realArg(1.110223024625157e-9)}, u"[1.11022e-09 ]"},
      {"left 12 exponent three digits", u"[%-12g]", {realArg(-1.5e+100)}, u"[-1.5e+100   ]"},
      {"left 12 exactly filled", u"[%-12g]", {realArg(-123456789.0)}, u"[-1.23457e+08]"},
      {"Bg 0.05", u"%Bg", {realArg(0.05)}, u"0.05"},
      {"Bg singular", u"%Bg", {realArg(1.110223024625157e-9)}, u"1.11022302463e-09"},
      {"Bg zero", u"%Bg", {realArg(0.0)}, u"0"},
      {"Bg hundred", u"%Bg", {realArg(100.0)}, u"100"},
      {"Bg 15 digits", u"%Bg", {realArg(123456789012345.0)}, u"1.23456789012e+14"},
      {"Bg negative", u"%Bg", {realArg(-2.5)}, u"-2.5"},
      {"Bg sum", u"%Bg", {realArg(0.1 + 0.2)}, u"0.3"},
      {"missing value", u"%g|%Bg", {realArg(missingValue()), realArg(missingValue())}, u".|."},
      {"text", u"%.*hs='%.*hs'.", {textArg("y"), textArg("1")}, u"y='1'."},
      {"text and integer", u"%.*hs_%d", {textArg("Prev"), integerArg(3)}, u"Prev_3"},
      {"text counted short", u"<%.*hs>", {textArg("abcdef", 3)}, u"<abc>"},
      {"text ends at zero byte", u"<%.*hs>", {textArg("ab\0cd", 5)}, u"<ab>"},
      {"text empty", u"<%.*hs>", {textArg(nullptr, 0)}, u"<>"},
      {"text UTF-8", u"%.*hs", {textArg("Z\xC3\xBCrich")}, u"Z\u00FCrich"},
      {"text astral", u"%.*hs", {textArg("\xF0\x9F\x99\x82")}, u"\xD83D\xDE42"},
      {"text ill-formed byte", u"%.*hs", {textArg("a\xFFz")}, u"a\uFFFDz"},
      {"text truncated sequence", u"%.*hs", {textArg("a\xE2\x82z")}, u"a\uFFFDz"},
      {"extra argument ignored", u"%d", {integerArg(1), integerArg(2)}, u"1"},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content shows that formatPattern replaces the string and does not append to it.
    std::u16string out = u"stale";
    ASSERT_EQ(formatPattern(c.pattern, c.args.data(), static_cast<int32_t>(c.args.size()), out), 0);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(FormatPattern, MissingOrMismatchedArgumentIsInvalid) {
  // Each case fails at a different check. "too few" has already written "x (" when %d finds no
  // argument, so the empty output shows that partial text is discarded. A null text is accepted
  // with count 0 in the test above but refused here with count 4. The lone percent sign at the end
  // of "100%" matches no placeholder spelling.
  const PatternCase cases[] = {
      {"no argument", u"reset to %Bg.", {}, u""},
      {"too few", u"%.*hs (%d levels)", {textArg("x")}, u""},
      {"double for integer", u"%d", {realArg(1.0)}, u""},
      {"integer for double", u"%g", {integerArg(1)}, u""},
      {"integer for text", u"%.*hs", {integerArg(1)}, u""},
      {"text for double", u"%-12g", {textArg("1")}, u""},
      {"text of none with a count", u"%.*hs", {textArg(nullptr, 4)}, u""},
      {"unknown directive", u"%s", {textArg("x")}, u""},
      {"trailing percent", u"100%", {}, u""},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string out = u"stale";
    EXPECT_EQ(formatPattern(c.pattern, c.args.data(), static_cast<int32_t>(c.args.size()), out),
              CLUSTFIT_HOST_INVALID);
    EXPECT_TRUE(out.empty());
  }
  std::u16string out;
  // The count claims one argument but the array is null; the pointer has to be checked before an
  // element is read.
  EXPECT_EQ(formatPattern(u"%d", nullptr, 1, out), CLUSTFIT_HOST_INVALID);
}

// Engine codes as the engine passes them: 32-bit codes sign-extended to 64 bits.
int64_t engineCode(int32_t index) {
  // The sum is unsigned, so index -1 wraps cleanly to the code just below the base. Index 97 gives
  // 0x877FC861, which is negative as int32_t and widens to 0xFFFFFFFF877FC861 on return.
  return static_cast<int32_t>(static_cast<uint32_t>(CLUSTFIT_MESSAGE_BASE) + index);
}

struct MessageCase {
  // Serves as the trace label and as the expected result of messageSymbol.
  const char* symbol;
  int32_t index;
  std::vector<CfMessageArg> args;
  std::u16string expected;
};

TEST(FormatMessage, EngineCodesResolveThroughTheCatalogue) {
  const MessageCase cases[] = {
      {"CLUSTMSG_RESETALPHA",
       97,
       {realArg(0.05)},
       u"The knot separation parameter is reset to 0.05."},
      {"CLUSTMSG_RESETSING",
       98,
       {realArg(1.110223024625157e-9)},
       u"The singular criterion is reset to 1.11022302463e-09."},
      {"CLUSTMSG_BINARYERROR",
       101,
       {textArg("y"), integerArg(3)},
       u"The response variable y has more than two levels (3). Exactly two levels are "
       u"expected."},
      {"CLUSTMSG_NAME_LOWERCL", 16, {realArg(95)}, u"95% Lower Confidence Limit"},
      {"CLUSTFIT_LOG_LST_THREAD", 115, {integerArg(2)}, u"\nLog/Listing results for thread 2."},
      {"CLUSTMSG_RESPONSE_AFTERNOTE_PROB",
       82,
       {textArg("outcome"), textArg("1")},
       u"Probability modeled is outcome='1'."},
      {"CLUSTMSG_NAME_PROBZ", 19, {}, u"Pr > |Z|"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.symbol);
    std::u16string out;
    ASSERT_EQ(
        formatMessage(engineCode(c.index), c.args.data(), static_cast<int32_t>(c.args.size()), out),
        0);
    EXPECT_EQ(out, c.expected);
    // The same code without sign extension resolves the same way.
    std::u16string unsignedOut;
    // The cast clears the upper 32 bits. Resolution uses only the low half of a code, so both
    // forms must find the same entry.
    ASSERT_EQ(formatMessage(static_cast<uint32_t>(engineCode(c.index)),
                            c.args.data(),
                            static_cast<int32_t>(c.args.size()),
                            unsignedOut),
              0);
    EXPECT_EQ(unsignedOut, c.expected);
    EXPECT_EQ(messageSymbol(engineCode(c.index)), c.symbol);
  }
}

TEST(FormatMessage, EngineCodeWithWrongArgumentsIsInvalid) {
  const CfMessageArg text = textArg("y");
  std::u16string out;
  // Index 97 expects a number, so the very first argument has the wrong kind.
  EXPECT_EQ(formatMessage(engineCode(97), &text, 1, out), CLUSTFIT_HOST_INVALID);
  // Index 101 accepts the text, then finds no integer for its second placeholder.
  EXPECT_EQ(formatMessage(engineCode(101), &text, 1, out), CLUSTFIT_HOST_INVALID);
}

TEST(FormatMessage, HostCodesHaveTheirOwnTexts) {
  std::u16string out;
  ASSERT_EQ(formatMessage(CLUSTFIT_HOST_NO_MEMORY, nullptr, 0, out), 0);
  EXPECT_EQ(out, u"Insufficient memory.");
  for (int32_t code : {CLUSTFIT_HOST_NO_MEMORY,
                       CLUSTFIT_HOST_INVALID,
                       CLUSTFIT_HOST_NOT_FOUND,
                       CLUSTFIT_HOST_NO_TABLE,
                       CLUSTFIT_HOST_NO_VALUE,
                       CLUSTFIT_HOST_BUFFER_SMALL}) {
    SCOPED_TRACE(code);
    // Works without arguments because the host's own texts contain no placeholders.
    ASSERT_EQ(formatMessage(code, nullptr, 0, out), 0);
    EXPECT_FALSE(out.empty());
    EXPECT_NE(out.back(), u' ');
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(messageSymbol(code).rfind("CLUSTFIT_HOST_", 0), 0u) << messageSymbol(code);
  }
}

TEST(FormatMessage, UnknownCodesAreNotFound) {
  // The two engine codes miss in different ways. 148 is inside the engine's block but one past the
  // last entry, so the catalogue refuses it. -1 lies below the base, so its offset wraps to a huge
  // value outside the block and the host's own table is searched instead.
  for (int64_t code : {int64_t{0},
                       int64_t{1},
                       int64_t{-1},
                       engineCode(148),
                       engineCode(-1),
                       int64_t{static_cast<int32_t>(0x803FC003u)}}) {
    SCOPED_TRACE(code);
    std::u16string out = u"stale";
    EXPECT_EQ(formatMessage(code, nullptr, 0, out), CLUSTFIT_HOST_NOT_FOUND);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(messageSymbol(code), "");
  }
}

TEST(MessageSymbol, NamesEngineCodes) {
  EXPECT_EQ(messageSymbol(static_cast<int32_t>(0x877FC801u)), "CLUSTMSG_NOMEMORY");
  // 0x59 above the base is index 89.
  EXPECT_EQ(messageSymbol(static_cast<int32_t>(0x877FC859u)), "CLUSTMSG_NOCOMP");
  EXPECT_EQ(messageSymbol(engineCode(0)), "QVMSG_AUTO_INFO_ENTRY");
  EXPECT_EQ(messageSymbol(engineCode(147)), "CLUSTMSG_ERROR_UNEQUAL_SUBFREQ");
}

TEST(ListCatalogue, GivesEveryEntryInOrder) {
  std::vector<CatalogueEntry> entries;
  std::string error;
  ASSERT_EQ(listCatalogue(&entries, &error), 0) << error;
  // A new catalogue entry changes this count and also makes 148 a valid index, so the tests that
  // expect 148 to be unknown must change with it.
  ASSERT_EQ(entries.size(), 148u);
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry's index has to equal its position, as the lookups by number below assume.
    ASSERT_EQ(entries[i].index, static_cast<int32_t>(i));
    EXPECT_FALSE(entries[i].symbol.empty()) << i;
    EXPECT_FALSE(entries[i].text.empty()) << i;
  }
  EXPECT_EQ(entries[19].symbol, "CLUSTMSG_NAME_PROBZ");
  EXPECT_EQ(entries[19].text, "Pr > |Z|");
  // Entry 41 shows how to read this: its "%.*hs_%d" has the signature "fh*i", so "fh*" is a
  // counted text and "i" an integer. Entry 83 therefore takes four texts.
  EXPECT_EQ(entries[83].signature, "fh*fh*fh*fh*");
  EXPECT_EQ(entries[41].text, "%.*hs_%d");
  EXPECT_EQ(entries[41].signature, "fh*i");
  EXPECT_EQ(entries[2].signature, "");
}

TEST(CatalogueText, LooksUpTextAndSignature) {
  std::u16string_view text;
  std::string_view signature;
  ASSERT_EQ(catalogueText(44, &text, &signature), 0);
  EXPECT_EQ(text, u"%-12g");
  EXPECT_EQ(signature, "d");
  EXPECT_EQ(catalogueText(148, &text, &signature), CLUSTFIT_HOST_NOT_FOUND);
  std::string symbol;
  // Codes map to at most id 2047, so an id this large reaches the catalogue only through a direct
  // call.
  EXPECT_EQ(catalogueSymbol(2049, &symbol), CLUSTFIT_HOST_NOT_FOUND);
}

}  // namespace
}  // namespace clustfit::kernel
