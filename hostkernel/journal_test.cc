// Journals: severity directives, worst severity, formatting with measuring and truncation,
// the message code carried from a format to the write of its text, and parent journals.
// Engine message texts come from the catalogue plug-in, loaded on first use.
#include "hostkernel/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hostkernel/kernel_object.h"
#include "include/clustfit/progress.h"

namespace clustfit::kernel {
namespace {

// CLUSTMSG_RESETSING (catalogue index 98): "The singular criterion is reset to %Bg."
constexpr int64_t kResetSingular = CLUSTFIT_MESSAGE_BASE + 98;
// CLUSTMSG_NOMEMORY (index 1): "Insufficient resources to proceed. Terminating the GEE
// modeling task."
constexpr int64_t kNoMemory = CLUSTFIT_MESSAGE_BASE + 1;
// %Bg of 1.110223024625157e-9 keeps 12 significant digits: 1.11022302463e-09.
constexpr char16_t kResetSingularText[] = u"The singular criterion is reset to 1.11022302463e-09.";

// Zero-initialised first, so the members not set here hold no leftover values.
CfMessageArg realArg(double value) {
  CfMessageArg arg{};
  arg.kind = 'd';
  arg.real = value;
  return arg;
}

// Goes through the service table, so the tests also cover its wiring. The capacity is far above
// the length of these texts, so nothing is cut; the caller releases the journal.
CfJournal* newJournal(CfJournal* parent = nullptr) {
  return kernelObject()->createJournal(1024000, 1, nullptr, parent, u"test journal");
}

TEST(Journal, LeadingDirectiveSetsSeverity) {
  struct Case {
    const char16_t* written;
    int32_t level;
    int32_t severity;
    const char16_t* stored;
  };
  // Three valid directives, then the near misses: no directive, a digit outside 1 to 3, a text too
  // short to hold one, and one that is not at the start. The misses keep the given level and their
  // whole text.
  const Case cases[] = {
      {u"%1zSomething failed.", 0, 4, u"Something failed."},
      {u"%2zAccepted.", 0, 3, u"Accepted."},
      {u"%3zA note.", 0, 2, u"A note."},
      {u"Plain text.", 0, 0, u"Plain text."},
      {u"%4zNot a directive.", 0, 0, u"%4zNot a directive."},
      {u"%1", 0, 0, u"%1"},
      {u"Text with %1z inside.", 0, 0, u"Text with %1z inside."},
  };
  const KernelObject* kernel = kernelObject();
  for (const Case& c : cases) {
    // Narrows each UTF-16 unit to a char, which is enough because the cases are plain ASCII.
    SCOPED_TRACE(std::string(c.written, c.written + std::u16string_view(c.written).size()));
    CfJournal* journal = newJournal();
    // Length 0 means the text runs to its terminator.
    ASSERT_EQ(kernel->journalWrite(journal, c.level, c.written, 0), 0);
    const std::vector<JournalEntry> entries = journalEntries(journal);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, c.severity);
    EXPECT_EQ(entries[0].text, c.stored);
    // Nothing was formatted on this journal, so there is no code to pick up.
    EXPECT_EQ(entries[0].code, 0);
    kernel->release(journal);
  }
}

TEST(Journal, ExplicitLengthAndWorstSeverity) {
  const KernelObject* kernel = kernelObject();
  CfJournal* journal = newJournal();
  EXPECT_EQ(journalWorstSeverity(journal), 0);
  // Only the first 9 characters count.
  ASSERT_EQ(kernel->journalWrite(journal, 0, u"%1zError!IGNORED", 9), 0);
  ASSERT_EQ(kernel->journalWrite(journal, 0, u"%3zLater note", 0), 0);
  const std::vector<JournalEntry> entries = journalEntries(journal);
  ASSERT_EQ(entries.size(), 2u);
  // The 9 characters are 3 of directive and 6 of "Error!", so the length counts the directive
  // although it is not stored.
  EXPECT_EQ(entries[0].text, u"Error!");
  EXPECT_EQ(entries[1].severity, 2);
  // The later entry has severity 2, yet the result stays 4: it is the maximum so far, not the
  // latest.
  EXPECT_EQ(journalWorstSeverity(journal), 4);
  EXPECT_EQ(kernel->journalWrite(nullptr, 0, u"x", 1), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(kernel->journalWrite(journal, 0, nullptr, 0), CLUSTFIT_HOST_INVALID);
  kernel->release(journal);
}

TEST(Journal, FormatMeasuresThenTruncates) {
  const KernelObject* kernel = kernelObject();
  const CfMessageArg arg = realArg(1.110223024625157e-9);
  const std::u16string expected = kResetSingularText;
  int64_t length = -1;
  // Neither a journal nor a buffer is needed to measure.
  ASSERT_EQ(kernel->journalFormat(nullptr, kResetSingular, nullptr, 0, &length, &arg, 1), 0);
  EXPECT_EQ(length, static_cast<int64_t>(expected.size()));

  char16_t buffer[64];
  // The filler shows whether a format writes past the capacity it was given.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  ASSERT_EQ(kernel->journalFormat(nullptr, kResetSingular, buffer, 11, &length, &arg, 1), 0);
  EXPECT_EQ(length, static_cast<int64_t>(expected.size()));
  // Capacity 11 holds 10 characters and the terminator at index 10, so index 11 is the first unit
  // that must keep its filler. The reported length is still that of the full text.
  EXPECT_EQ(std::u16string(buffer), expected.substr(0, 10));
  EXPECT_EQ(buffer[11], u'#');

  // The full text has 53 characters, so the capacity passed is 54, which fits the buffer of 64.
  // The capacity is evaluated before the call, so using length for input and output together does
  // no harm.
  ASSERT_EQ(kernel->journalFormat(nullptr, kResetSingular, buffer, length + 1, &length, &arg, 1),
            0);
  EXPECT_EQ(std::u16string(buffer), expected);
}

TEST(Journal, ReportStoresCodeSeverityAndText) {
  const KernelObject* kernel = kernelObject();
  CfJournal* journal = newJournal();
  const CfMessageArg arg = realArg(1.110223024625157e-9);
  // Here the severity comes from the argument, not from a directive in the text.
  ASSERT_EQ(kernel->journalReport(journal, 2, kResetSingular, &arg, 1), 0);
  ASSERT_EQ(kernel->journalReport(journal, 4, kNoMemory, nullptr, 0), 0);
  const std::vector<JournalEntry> entries = journalEntries(journal);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].severity, 2);
  EXPECT_EQ(entries[0].code, kResetSingular);
  EXPECT_EQ(entries[0].text, kResetSingularText);
  EXPECT_EQ(entries[1].severity, 4);
  EXPECT_EQ(entries[1].code, kNoMemory);
  EXPECT_EQ(entries[1].text,
            u"Insufficient resources to proceed. Terminating the GEE modeling task.");
  EXPECT_EQ(journalWorstSeverity(journal), 4);
  kernel->release(journal);
}

TEST(Journal, UnknownCodeKeepsItsSeverity) {
  const KernelObject* kernel = kernelObject();
  CfJournal* journal = newJournal();
  // The cast through int32_t makes the code negative once widened to 64 bits. The entry must keep
  // that value, while its text shows only the low 32 bits.
  const int64_t unknown = static_cast<int32_t>(0x803F0001u);
  // The failed lookup is reported to the caller, but the entry is made all the same.
  EXPECT_EQ(kernel->journalReport(journal, 4, unknown, nullptr, 0), CLUSTFIT_HOST_NOT_FOUND);
  const std::vector<JournalEntry> entries = journalEntries(journal);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, unknown);
  EXPECT_EQ(entries[0].text, u"Message 0x803F0001 has no text.");
  EXPECT_EQ(journalWorstSeverity(journal), 4);
  kernel->release(journal);
}

// The engine formats behind a directive and writes the whole text; the entry keeps the code.
TEST(Journal, DirectiveWriteOfFormattedTextKeepsCode) {
  const KernelObject* kernel = kernelObject();
  CfJournal* journal = newJournal();
  const CfMessageArg arg = realArg(1.110223024625157e-9);
  int64_t length = 0;
  // This measures only. The journal remembers nothing until the second format, which has a buffer.
  ASSERT_EQ(kernel->journalFormat(journal, kResetSingular, nullptr, 0, &length, &arg, 1), 0);
  // Room for the 3 directive characters, the text and its terminator.
  std::u16string buffer = u"%3z" + std::u16string(static_cast<size_t>(length) + 1, u'\0');
  ASSERT_EQ(kernel->journalFormat(
                journal, kResetSingular, buffer.data() + 3, length + 1, &length, &arg, 1),
            0);
  // The explicit length covers directive and text but leaves out the terminator. Once the
  // directive is stripped, the rest equals the remembered text and takes its code.
  ASSERT_EQ(kernel->journalWrite(journal, 0, buffer.data(), 3 + length), 0);
  // A later plain write does not inherit the code.
  ASSERT_EQ(kernel->journalWrite(journal, 0, u"%3zOther text.", 0), 0);
  const std::vector<JournalEntry> entries = journalEntries(journal);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].severity, 2);
  EXPECT_EQ(entries[0].code, kResetSingular);
  EXPECT_EQ(entries[0].text, kResetSingularText);
  EXPECT_EQ(entries[1].code, 0);
  kernel->release(journal);
}

TEST(Journal, ParentReceivesEntriesAndMayBeReleasedFirst) {
  const KernelObject* kernel = kernelObject();
  CfJournal* parent = newJournal();
  CfJournal* child = newJournal(parent);
  // Entries travel upwards only: this one must not appear in the child, which is why the child has
  // a single entry below.
  ASSERT_EQ(kernel->journalWrite(parent, 0, u"%3zOwn note.", 0), 0);
  ASSERT_EQ(kernel->journalWrite(child, 0, u"%1zFrom the child.", 0), 0);
  const std::vector<JournalEntry> parentEntries = journalEntries(parent);
  ASSERT_EQ(parentEntries.size(), 2u);
  EXPECT_EQ(parentEntries[1].text, u"From the child.");
  EXPECT_EQ(journalWorstSeverity(parent), 4);
  EXPECT_EQ(journalEntries(child).size(), 1u);
  // Gives up the parent's handle only. The child still holds the parent's state, so the next write
  // walks the chain as before.
  kernel->release(parent);
  EXPECT_EQ(kernel->journalWrite(child, 0, u"%3zAfter the parent.", 0), 0);
  EXPECT_EQ(journalEntries(child).size(), 2u);
  kernel->release(child);
}

TEST(Journal, ProgressTextsReachWatchersAndAreNotKept) {
  const KernelObject* kernel = kernelObject();
  CfJournal* parent = newJournal();
  CfJournal* child = newJournal(parent);
  std::vector<std::u16string> seen;
  // The view is good only during the call, so each text is copied into a string. The lambda refers
  // to seen, which must outlive its time as watcher.
  setJournalWatcher(parent, [&](std::u16string_view text) { seen.emplace_back(text); });
  ASSERT_EQ(kernel->journalWrite(child, CLUSTFIT_JOURNAL_PROGRESS, u"iteration 1", 0), 0);
  ASSERT_EQ(kernel->journalWrite(child, 0, u"%3zA note.", 0), 0);
  // Length 11 ends the text before "xx", so the watcher sees "iteration 2".
  ASSERT_EQ(kernel->journalWrite(parent, CLUSTFIT_JOURNAL_PROGRESS, u"iteration 2xx", 11), 0);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"iteration 1", u"iteration 2"}));
  // Only the note is an entry, in the child and in the parent.
  EXPECT_EQ(journalEntries(child).size(), 1u);
  ASSERT_EQ(journalEntries(parent).size(), 1u);
  // Progress texts add no severity; the value comes from the child's note alone.
  EXPECT_EQ(journalWorstSeverity(parent), CLUSTFIT_SEVERITY_NOTE);
  // A null watcher becomes an empty function, which passProgress skips, so the next text leaves
  // seen at two.
  setJournalWatcher(parent, nullptr);
  ASSERT_EQ(kernel->journalWrite(child, CLUSTFIT_JOURNAL_PROGRESS, u"iteration 3", 0), 0);
  EXPECT_EQ(seen.size(), 2u);
  kernel->release(child);
  kernel->release(parent);
}

TEST(Journal, CapacityCutsTextButKeepsSeverity) {
  const KernelObject* kernel = kernelObject();
  CfJournal* journal = kernel->createJournal(10, 1, nullptr, nullptr, nullptr);
  // Stores 8 of the 10 characters allowed, as the directive is not counted; the next text
  // therefore has room for 2.
  ASSERT_EQ(kernel->journalWrite(journal, 0, u"%3z12345678", 0), 0);
  ASSERT_EQ(kernel->journalWrite(journal, 0, u"%1zabcdefgh", 0), 0);
  const std::vector<JournalEntry> entries = journalEntries(journal);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, u"ab");
  // The severity counts in full even though the text was cut.
  EXPECT_EQ(journalWorstSeverity(journal), 4);
  kernel->release(journal);
}

TEST(Journal, SeverityLabels) {
  EXPECT_EQ(severityLabel(4), "ERROR: ");
  EXPECT_EQ(severityLabel(3), "NOTE: ");
  EXPECT_EQ(severityLabel(2), "WARNING: ");
  // Severity 0 is plain text, printed without a label.
  EXPECT_EQ(severityLabel(0), "");
}

}  // namespace
}  // namespace clustfit::kernel
