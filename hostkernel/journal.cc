// Journal entries live in a shared state so that a child journal can keep feeding its parent
// after the parent's handle has been released. The message code of a formatted text is
// carried from journalFormat to the journalWrite of the same text.
#include "hostkernel/journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "hostkernel/message_format.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/progress.h"

namespace clustfit::kernel {

// Collects messages as entries and copies each one up a chain of journals linked by parent
// pointers. journalWrite strips a leading severity directive, recovers the code left by the last
// buffered format when the texts match, and passes the entry to enter; journalReport formats and
// enters in one call. Progress texts bypass the entries and go to the watchers. Each state has its
// own mutex and no function here holds two at once, so there is no lock order to keep between
// child and parent. A message code survives only when the format and the next write use the same
// journal.
struct JournalState {
  std::mutex mutex;
  std::u16string name;
  int64_t capacity = 0;
  int32_t flags = 0;
  CfLocale* locale = nullptr;
  // Set once in createJournal before the handle exists, so the chain is walked without a lock and
  // cannot form a cycle.
  std::shared_ptr<JournalState> parent;
  std::vector<JournalEntry> entries;
  JournalWatcher watcher;
  int64_t charactersKept = 0;
  int32_t worstSeverity = 0;
  // The last text formatted into a buffer and its code.
  int64_t formattedCode = 0;
  // The text as it landed in the buffer, after any cut and without a directive; empty means there
  // is nothing to match.
  std::u16string formattedText;
};

namespace {

constexpr size_t kDirectiveLength = 3;

// Reached through header.destroy, so the header must stay the first member for the cast to hold.
// Deleting the handle drops one reference to the state; child journals may still hold others.
void destroyJournal(ObjectHeader* header) {
  auto* journal = reinterpret_cast<CfJournal*>(header);
  journal->header.magic = 0;
  delete journal;
}

JournalState* stateOf(const CfJournal* journal) {
  return isKernelObject(journal, ObjectKind::kJournal) ? journal->state.get() : nullptr;
}

// Severity of a leading "%<digit>z" directive, or 0 when the text has none.
int32_t directiveSeverity(std::u16string_view text) {
  if (text.size() < kDirectiveLength || text[0] != u'%' || text[2] != u'z') {
    return 0;
  }
  switch (text[1]) {
    case u'1':
      return CLUSTFIT_SEVERITY_ERROR;
    case u'2':
      return CLUSTFIT_SEVERITY_ACCEPTED;
    case u'3':
      return CLUSTFIT_SEVERITY_NOTE;
    default:
      return 0;
  }
}

// Appends to `state` and then to every ancestor; each lock is taken alone.
void enter(JournalState* state, const JournalEntry& entry) {
  for (JournalState* target = state; target != nullptr; target = target->parent.get()) {
    std::lock_guard lock(target->mutex);
    // A fresh copy for each level, because each journal cuts to its own capacity: a full child
    // still passes the whole text to its parent.
    JournalEntry kept = entry;
    if (target->capacity > 0) {
      // With capacity 10 and 8 characters kept, room is 2 and "abcdefgh" is stored as "ab". The
      // next entry gets room 0 and is still appended, with an empty text.
      const int64_t room = std::max<int64_t>(0, target->capacity - target->charactersKept);
      if (static_cast<int64_t>(kept.text.size()) > room) {
        kept.text.resize(static_cast<size_t>(room));
      }
    }
    target->charactersKept += static_cast<int64_t>(kept.text.size());
    target->worstSeverity = std::max(target->worstSeverity, kept.severity);
    target->entries.push_back(std::move(kept));
  }
}

// Hands a progress text to the watchers of `state` and its ancestors, each outside its lock.
void passProgress(JournalState* state, std::u16string_view text) {
  for (JournalState* target = state; target != nullptr; target = target->parent.get()) {
    JournalWatcher watcher;
    {
      std::lock_guard lock(target->mutex);
      // Calling a copy after the lock is dropped lets a watcher write to this same journal without
      // deadlock.
      watcher = target->watcher;
    }
    if (watcher) watcher(text);
  }
}

std::u16string missingMessageText(int64_t code) {
  char text[64];
  // The code is cut to its low 32 bits, so a negative one prints as eight hex digits and not
  // sixteen.
  std::snprintf(
      text, sizeof text, "Message 0x%08" PRIX32 " has no text.", static_cast<uint32_t>(code));
  return utf8ToUtf16(text);
}

}  // namespace

CfJournal* createJournal(
    int64_t capacity, int32_t flags, CfLocale* locale, CfJournal* parent, const char16_t* name) {
  try {
    auto state = std::make_shared<JournalState>();
    state->name = std::u16string(textView(name, 0));
    state->capacity = capacity;
    state->flags = flags;
    state->locale = locale;
    // A parent that is not a journal is ignored. The state is shared, not the handle, which is why
    // the parent's handle can go first.
    if (stateOf(parent) != nullptr) {
      state->parent = parent->state;
    }
    auto* journal = new CfJournal{};
    journal->header.kind = ObjectKind::kJournal;
    journal->header.destroy = &destroyJournal;
    journal->state = std::move(state);
    return journal;
  } catch (...) {
    return nullptr;
  }
}

// Formats the whole text, reports its full length without the terminator, then copies what fits; a
// cut text still gives 0. A call without a buffer only measures and leaves the remembered text
// alone.
int32_t journalFormat(CfJournal* journal,
                      int64_t code,
                      char16_t* buffer,
                      int64_t capacity,
                      int64_t* outLength,
                      const CfMessageArg* args,
                      int32_t argCount) {
  try {
    std::u16string text;
    const int32_t status = formatMessage(code, args, argCount, text);
    if (outLength != nullptr) {
      *outLength = status == 0 ? static_cast<int64_t>(text.size()) : 0;
    }
    if (status != 0) {
      return status;
    }
    if (buffer != nullptr && capacity > 0) {
      const size_t kept = std::min(text.size(), static_cast<size_t>(capacity - 1));
      text.copy(buffer, kept);
      buffer[kept] = u'\0';
      if (JournalState* state = stateOf(journal)) {
        std::lock_guard lock(state->mutex);
        state->formattedCode = code;
        // Remembers the cut copy, since that is what the caller can write back; the full text
        // would never match it.
        state->formattedText.assign(buffer, kept);
      }
    }
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

int32_t journalWrite(CfJournal* journal, int32_t level, const char16_t* text, int64_t length) {
  JournalState* state = stateOf(journal);
  if (state == nullptr || text == nullptr) {
    return CLUSTFIT_HOST_INVALID;
  }
  try {
    std::u16string_view body = textView(text, length);
    // Handled before the directive is parsed, so watchers receive the text exactly as written.
    if (level == CLUSTFIT_JOURNAL_PROGRESS) {
      passProgress(state, body);
      return 0;
    }
    JournalEntry entry;
    entry.severity = level;
    if (const int32_t severity = directiveSeverity(body); severity != 0) {
      entry.severity = severity;
      body.remove_prefix(kDirectiveLength);
    }
    entry.text = std::u16string(body);
    {
      std::lock_guard lock(state->mutex);
      // Compared after the directive is stripped, because callers format behind it. The empty
      // check stops a format that left no text from lending its code to an empty write.
      if (!state->formattedText.empty() && state->formattedText == entry.text) {
        entry.code = state->formattedCode;
      }
      // Cleared on a mismatch too, so a code serves at most the very next write.
      state->formattedText.clear();
      state->formattedCode = 0;
    }
    // Must stay outside the block above: enter locks this same non-recursive mutex again.
    enter(state, entry);
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

int32_t journalReport(CfJournal* journal,
                      int32_t severity,
                      int64_t code,
                      const CfMessageArg* args,
                      int32_t argCount) {
  JournalState* state = stateOf(journal);
  if (state == nullptr) {
    return CLUSTFIT_HOST_INVALID;
  }
  try {
    JournalEntry entry;
    entry.severity = severity;
    entry.code = code;
    const int32_t status = formatMessage(code, args, argCount, entry.text);
    if (status != 0) {
      entry.text = missingMessageText(code);
    }
    enter(state, entry);
    return status;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

// A write already past its copy of the old watcher can still call it after this returns, so
// whatever the old watcher captured must outlive such writes.
void setJournalWatcher(CfJournal* journal, JournalWatcher watcher) {
  if (JournalState* state = stateOf(journal)) {
    std::lock_guard lock(state->mutex);
    state->watcher = std::move(watcher);
  }
}

std::vector<JournalEntry> journalEntries(const CfJournal* journal) {
  JournalState* state = stateOf(journal);
  if (state == nullptr) {
    return {};
  }
  std::lock_guard lock(state->mutex);
  return state->entries;
}

int32_t journalWorstSeverity(const CfJournal* journal) {
  JournalState* state = stateOf(journal);
  if (state == nullptr) {
    return 0;
  }
  std::lock_guard lock(state->mutex);
  return state->worstSeverity;
}

std::string_view severityLabel(int32_t severity) {
  switch (severity) {
    case CLUSTFIT_SEVERITY_ERROR:
      return "ERROR: ";
    case CLUSTFIT_SEVERITY_ACCEPTED:
      return "NOTE: ";
    case CLUSTFIT_SEVERITY_NOTE:
      return "WARNING: ";
    default:
      return "";
  }
}

}  // namespace clustfit::kernel
