// The kernel calls behind the typed services, with the names, flags and sizes they need.
#include "engine/host/services.h"

#include <string_view>

#include "include/clustfit/ext_threadgroup.h"
#include "include/clustfit/progress.h"

namespace clustfit::host {
namespace {

// getHostOption's type of a 64-bit integer or reference.
constexpr int32_t kIntegerOption = 3;

// Characters a journal holds, and its flag word.
constexpr int64_t kJournalCapacity = 1024000;
constexpr int32_t kJournalFlags = 1;

// hostControl's operation that restores the floating-point environment, and its flag word.
constexpr int32_t kRestoreFloatingPoint = 33;
constexpr uint32_t kRestoreFloatingPointFlags = 0x10000000u;

// True only when the kernel gives status 0. The kernel is used without a test, so it must have
// been handed over before an option is asked for.
bool integerOption(std::u16string_view name, int64_t* value) {
  return hostKernel()->getHostOption(name.data(),
                                     static_cast<int64_t>(name.size()),
                                     kIntegerOption,
                                     value,
                                     static_cast<int64_t>(sizeof *value)) == 0;
}

// The cast is unchecked: the name passed in must belong to the extension type given as T, or calls
// would go through the wrong function table. Without a kernel, or with one that lacks the
// operation, the result is none, so code run without a host sees an ordinary load failure.
template <typename Extension>
Extension* loadExtension(std::u16string_view name) {
  const KernelObject* kernel = hostKernel();
  if (kernel == nullptr || kernel->loadExtension == nullptr) return nullptr;
  return static_cast<Extension*>(
      hostKernel()->loadExtension(name.data(), static_cast<int64_t>(name.size()), /*flags=*/0));
}

}  // namespace

int64_t processorCount() {
  int64_t count = 1;
  // A failed query and a count below 1 both end as 1, so a caller can size or divide by the result
  // without testing for zero. A host answer of 0 gives 1, and an answer of 8 is passed on.
  if (!integerOption(u"host.cpucount", &count) || count < 1) return 1;
  return count;
}

bool sessionEncoding(int64_t* encoding) {
  return integerOption(u"QVNLS.KRN_SESSION_CEI", encoding);
}

CfJournal* createJournal(CfLocale* locale, CfJournal* parent, const char16_t* name) {
  return hostKernel()->createJournal(kJournalCapacity, kJournalFlags, locale, parent, name);
}

int32_t writeProgress(CfJournal* journal, const char16_t* text, int64_t length) {
  return hostKernel()->journalWrite(journal, CLUSTFIT_JOURNAL_PROGRESS, text, length);
}

CfLocale* defaultLocale() {
  constexpr std::u16string_view kName = u"en_US";
  return hostKernel()->getLocale(kName.data(), static_cast<int64_t>(kName.size()));
}

int32_t openEncodingConverters(int64_t encoding,
                               CfJournal* journal,
                               CfConverter** toWide,
                               CfConverter** toNarrow) {
  return hostKernel()->openEncodingConverters(encoding, journal, toWide, toNarrow);
}

CfPool* createPool(PoolKind kind, CfJournal* journal, const char16_t* name) {
  // The kind fills the first of the three option words and the others stay zero, so kInstance is
  // sent as {1, 0, 0}.
  const uint32_t options[3] = {static_cast<uint32_t>(kind), 0, 0};
  return hostKernel()->createPool(options, journal, name);
}

CfEvent* createEvent() {
  const uint32_t options[3] = {0, 0, 0};
  return hostKernel()->createEvent(options);
}

// The kernel also reports an event index, which is dropped because the wait covers all events and
// no single one matters. The wait has no time limit: if one event is never posted, the calling
// thread does not come back.
int32_t waitForAll(CfContext* context, int32_t count, CfEvent* const* events) {
  int32_t index = 0;
  return hostKernel()->waitForEvents(
      context, count, events, &index, /*waitAll=*/1, /*timeoutMs=*/-1);
}

// Looks up the context of the calling thread, so it must run on the thread that is to wait. A
// missing context is not tested here but shows in the status.
int32_t waitForAll(int32_t count, CfEvent* const* events) {
  return waitForAll(hostKernel()->currentContext(), count, events);
}

CfContext* currentContext() { return hostKernel()->currentContext(); }

CfFaultRegistration* setFaultHandler(CfContext* context, CfFaultRoutine routine, void* argument) {
  return hostKernel()->setFaultHandler(context, routine, argument, /*flags=*/0);
}

void clearFaultHandler(CfContext* context, CfFaultRegistration* registration) {
  hostKernel()->clearFaultHandler(context, registration);
}

void restoreFloatingPoint() {
  // The operation takes the address of an integer; its content is not used afterwards.
  int32_t ignored = 0;
  hostKernel()->hostControl(kRestoreFloatingPoint, &ignored, kRestoreFloatingPointFlags);
}

CfThread* createWorkerThread(CfThreadEntry entry,
                             void* argument,
                             CfEvent* startEvent,
                             CfEvent* exitEvent,
                             const char16_t* name) {
  // The flag word is added here instead of being a parameter, so no caller can start a worker
  // without the fault traps that engine code runs with.
  return hostKernel()->createThread(
      entry, argument, startEvent, exitEvent, kEngineThreadFlags, name);
}

// Each loader fixes one pair of name and type, which keeps the unchecked cast in loadExtension
// correct. A new extension should get its own function here in the same way.
CfTreeExtension* loadTreeExtension() { return loadExtension<CfTreeExtension>(u"qveavl"); }
CfRecordExtension* loadRecordExtension() { return loadExtension<CfRecordExtension>(u"qvrec"); }
CfTableExtension* loadTableExtension() { return loadExtension<CfTableExtension>(u"qvtab"); }
CfOptimizerExtension* loadOptimizerExtension() {
  return loadExtension<CfOptimizerExtension>(u"qvznlo");
}
CfThreadGroupExtension* loadThreadGroupExtension() {
  return loadExtension<CfThreadGroupExtension>(u"qvepdl");
}

}  // namespace clustfit::host
