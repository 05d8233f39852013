// Table texts: the engine's own patterns against the host formatter on the same pattern and
// arguments, truncation into a small buffer, catalogue labels through the journal, and trimmed
// level texts.
#include "engine/tables/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/message_reporting.h"
#include "engine/host/message_codes.h"
#include "engine/tables/tables_test_util.h"
#include "hostkernel/message_format.h"

namespace clustfit::tables {
namespace {

using testing::TablesInstance;
using testing::TablesProvider;

// Checks the table texts at three places: pattern expansion, catalogue labels and level texts.
// Pattern cases run through the host's own formatPattern and through both formatText forms, so the
// expected text comes from the host rather than from a literal, and a change in either formatter
// shows up as a difference. The label tests need a TablesInstance, because formatLabel writes into
// the message buffer of its state; the level tests fill a bare CfVariableObject by hand.
struct PatternCase {
  const char* name;
  std::u16string pattern;
  std::vector<CfMessageArg> args;
};

// Builds the 't' argument directly so that a case can choose a count that disagrees with the text,
// a negative one, or a null text.
CfMessageArg rawText(const char* text, int32_t length) {
  return CfMessageArg{'t', length, 0, 0.0, text};
}

TEST(FormatText, MatchesTheHostFormatter) {
  // The ill-formed case holds six bytes and gives five characters: a, U+FFFD for C0, U+FFFD for
  // AF, b, and a single U+FFFD for the unfinished E2 82. Its literal is split because the b would
  // otherwise be read as a further hex digit of \xAF. The Utf8 case goes from ten bytes to seven
  // units, the last character taking a surrogate pair. The last four cases are meant to fail.
  const std::vector<PatternCase> cases = {
      {"Parameter", u"Prm%d", {core::intArg(1)}},
      {"ParameterLarge", u"Prm%d", {core::intArg(2147483647)}},
      {"Negative", u"Level%d", {core::intArg(-3)}},
      {"WidenedInteger", u"Intercept%d", {core::intArg(4294967298LL)}},  // written as 32 bits
      {"CountedText", u"%.*hs", {rawText("treatment", 5)}},
      {"TextEndsAtZeroByte", u"%.*hs", {rawText("ab\0cd", 5)}},
      {"NegativeCountReadsToZero", u"%.*hs", {rawText("whole", -1)}},
      {"Utf8", u"%.*hs", {rawText("caf\xC3\xA9 \xF0\x9F\x98\x80", 10)}},
      {"IllFormedUtf8",
       u"%.*hs",
       {rawText("a\xC0\xAF"
                "b\xE2\x82",
                6)}},
      {"NoTextNoCount", u"[%.*hs]", {rawText(nullptr, 0)}},
      {"TextAndLag", u"%.*hs_%d", {rawText("y", 1), core::intArg(2)}},
      {"Percent", u"100%% %d", {core::intArg(7)}},
      {"MissingArgument", u"Prm%d", {}},
      {"WrongKind", u"Prm%d", {core::doubleArg(1.0)}},
      {"UnknownPlaceholder", u"Prm%s", {rawText("x", 1)}},
      {"NoTextWithCount", u"%.*hs", {rawText(nullptr, 3)}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t argCount = static_cast<int32_t>(c.args.size());
    std::u16string expected;
    const int32_t hostStatus = kernel::formatPattern(c.pattern, c.args.data(), argCount, expected);

    char16_t buffer[64];
    // Starts at -1, which no call should leave behind; the text and terminator checks below rely
    // on formatText having set it.
    int64_t length = -1;
    const int32_t status = formatText(nullptr,
                                      c.pattern.data(),
                                      static_cast<int64_t>(c.pattern.size()),
                                      buffer,
                                      64,
                                      &length,
                                      c.args.data(),
                                      argCount);
    // For the failing cases the statuses must agree as well, and `expected` must be empty, as
    // formatText leaves an empty text.
    EXPECT_EQ(status, hostStatus);
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(length)), expected);
    EXPECT_EQ(buffer[length], u'\0');
    EXPECT_EQ(formatText(nullptr, c.pattern, c.args.data(), argCount), expected);
  }
}

TEST(FormatText, CutsToTheBufferCapacity) {
  const CfMessageArg args[] = {core::intArg(12345)};
  // One element longer than the capacity of 4 passed below. "Prm12345" is cut to three characters
  // and a terminator in buffer[3], and the '#' in buffer[4] shows that nothing was written past
  // the capacity.
  char16_t buffer[5] = {u'#', u'#', u'#', u'#', u'#'};
  int64_t length = 0;
  ASSERT_EQ(formatText(nullptr, u"Prm%d", 5, buffer, 4, &length, args, 1), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::u16string(buffer), u"Prm");
  EXPECT_EQ(buffer[4], u'#');
}

TEST(FormatLabel, FormatsCatalogueMessagesIntoTheMessageBuffer) {
  TablesProvider provider;
  TablesInstance instance(FitOptions{}, provider.provider());
  core::FitState* state = instance.state();

  int64_t length = 0;
  const char16_t* text =
      formatLabel(state, CLUSTMSG_NAME_LOWERCL, &length, core::doubleArg((1.0 - 0.05) * 100.0));
  // The label is not a copy: the pointer is the state's buffer itself, and the next formatLabel
  // call overwrites this text.
  ASSERT_EQ(text, state->messageBuffer);
  EXPECT_EQ(std::u16string(text, static_cast<size_t>(length)), u"95% Lower Confidence Limit");
  EXPECT_EQ(text[length], u'\0');

  text = formatLabel(state, CLUSTMSG_NAME_PREVY, &length, core::textArg("resp"), core::intArg(3));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, static_cast<size_t>(length)), u"resp_3");

  // Without a journal the host's default journal formats.
  CfJournal* journal = state->journal;
  // Taken away only for one call and put back, so the rest of the instance's life has its journal
  // again.
  state->journal = nullptr;
  EXPECT_EQ(labelText(state, CLUSTMSG_NAME_PROBZ), u"Pr > |Z|");
  state->journal = journal;
}

TEST(FormatLabel, GivesNoneWhenFormattingFails) {
  TablesProvider provider;
  TablesInstance instance(FitOptions{}, provider.provider());
  // Starts at a value other than 0, so the check below proves that a failure resets it.
  int64_t length = 7;
  // A missing argument and a code the catalogue does not hold.
  EXPECT_EQ(formatLabel(instance.state(), CLUSTMSG_NAME_LOWERCL, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(formatLabel(instance.state(), CLUSTFIT_MESSAGE_BASE + 0x7F0, &length), nullptr);
  EXPECT_EQ(labelText(instance.state(), CLUSTFIT_MESSAGE_BASE + 0x7F0), u"");
}

TEST(LevelText, TrimsTrailingBlanksOnly) {
  // Leading blanks stay, a text of blanks alone becomes empty, and the tab in the last text stops
  // the trimming, so the blank before it stays too.
  const char* texts[] = {"  A  ", "   ", "B", "C \t"};
  const int32_t lengths[] = {5, 3, 1, 3};
  CfVariableObject variable{};
  variable.levelCount = 4;
  variable.levelTexts = texts;
  variable.levelTextLengths = lengths;
  EXPECT_EQ(levelText(&variable, 0), "  A");
  EXPECT_EQ(levelText(&variable, 1), "");
  EXPECT_EQ(levelText(&variable, 2), "B");
  EXPECT_EQ(levelText(&variable, 3), "C \t");
  EXPECT_EQ(levelText(&variable, 4), "");
  EXPECT_EQ(levelText(&variable, -1), "");
  // Both "  A" and "C \t" have three characters after trimming; the untrimmed five of level 0 must
  // not count.
  EXPECT_EQ(longestLevelText(&variable), 3);
  EXPECT_EQ(trimmedLength("ab  ", 4), 2);
  EXPECT_EQ(trimmedLength(nullptr, 4), 0);
}

}  // namespace
}  // namespace clustfit::tables
