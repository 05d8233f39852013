// Journals: ordered entries (severity, message code, formatted UTF-16 text) that the program
// prints or exports after a run. Every entry is also passed to the parent journal, so a
// program that hands its own journal to the engine sees everything the engine reports there.
// Journals are internally locked: any thread may write to any journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostkernel/object_internal.h"
#include "include/clustfit/kernel.h"

namespace clustfit::kernel {
struct JournalState;
}  // namespace clustfit::kernel

struct CfJournal {
  clustfit::kernel::ObjectHeader header;
  std::shared_ptr<clustfit::kernel::JournalState> state;
};

namespace clustfit::kernel {

// One journal entry. `severity` is 4 (error), 3 (accepted), 2 (note or warning) or what the
// writer gave (0 for plain text); `code` is the message code, 0 for a text written directly.
struct JournalEntry {
  int32_t severity = 0;
  int64_t code = 0;
  std::u16string text;
};

// A new journal. `capacity` bounds the characters of text kept (0 or less: no bound); entries
// beyond it keep their severity and code with the text cut. `flags` and `locale` are kept for
// the callers' sake; formatting does not depend on them. The parent (or none) receives a copy
// of every entry and stays alive as long as this journal, even if released first. Gives none
// when memory is short.
CfJournal* createJournal(
    int64_t capacity, int32_t flags, CfLocale* locale, CfJournal* parent, const char16_t* name);

// KernelObject::journalFormat. The journal may be none. A format into a buffer is remembered
// so that a following journalWrite of the same text records its message code.
int32_t journalFormat(CfJournal* journal,
                      int64_t code,
                      char16_t* buffer,
                      int64_t capacity,
                      int64_t* outLength,
                      const CfMessageArg* args,
                      int32_t argCount);

// KernelObject::journalWrite. A leading "%1z", "%2z" or "%3z" sets severity 4, 3 or 2 and is
// not stored; without one the entry's severity is `level`. A text at level
// CLUSTFIT_JOURNAL_PROGRESS is no entry: it goes to the watchers of the journal and its parents.
// Gives 0, or CLUSTFIT_HOST_INVALID for no journal or no text.
int32_t journalWrite(CfJournal* journal, int32_t level, const char16_t* text, int64_t length);

// KernelObject::journalReport. Gives the format status; a code without text is still entered
// (with a text naming the code) so that its severity is not lost.
int32_t journalReport(
    CfJournal* journal, int32_t severity, int64_t code, const CfMessageArg* args, int32_t argCount);

// Hands every progress text written to `journal` or to a journal below it to `watcher`, on the
// writing thread; an empty watcher stops that.
using JournalWatcher = std::function<void(std::u16string_view text)>;
void setJournalWatcher(CfJournal* journal, JournalWatcher watcher);

// The entries in the order written (a copy; empty for none).
std::vector<JournalEntry> journalEntries(const CfJournal* journal);

// The highest severity entered so far, 0 for none or an empty journal.
int32_t journalWorstSeverity(const CfJournal* journal);

// The label printed before a message of `severity`: "ERROR: ", "NOTE: ", "WARNING: ", or an
// empty text for other severities.
std::string_view severityLabel(int32_t severity);

}  // namespace clustfit::kernel
