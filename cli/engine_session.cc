// Engine loading and instance lifetime for the program.
#include "cli/engine_session.h"

#include "hostkernel/faults.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/plugin_loader.h"

namespace clustfit::cli {
namespace {

// Runs engine code under the fault guard; a fault is reported at severity 4 to `journal`.
template <typename Call>
int32_t guardedCall(CfJournal* journal, Call&& call, bool* faulted = nullptr) {
  // With a null journal a trapped fault goes unreported, so callers that must tell a fault from an
  // ordinary status pass `faulted`, which is set after each call, fault or not.
  kernel::GuardedFault fault;
  const int32_t status = kernel::runGuarded(call, &fault);
  if (fault.occurred && journal != nullptr) {
    kernel::kernelObject()->journalReport(
        journal, CLUSTFIT_SEVERITY_ERROR, kernel::kFaultStatus, nullptr, 0);
  }
  if (faulted != nullptr) *faulted = fault.occurred;
  return status;
}

}  // namespace

std::unique_ptr<EngineSession> EngineSession::open(CfJournal* journal,
                                                   std::string* error,
                                                   std::string_view library) {
  kernel::Plugin plugin;
  if (!kernel::loadPlugin(library, &plugin, error)) return nullptr;
  auto entry = reinterpret_cast<CfEngineEntry>(kernel::pluginSymbol(plugin, "clustfit"));
  if (entry == nullptr) {
    *error = "the engine library has no 'clustfit' export";
    return nullptr;
  }
  EngineFactory* factory = entry(nullptr, journal);
  if (factory == nullptr || factory->createInstance == nullptr) {
    *error = "the engine could not create its factory";
    return nullptr;
  }
  // The loaded library moves into the session along with the factory, whose function pointers lead
  // into it.
  return std::unique_ptr<EngineSession>(new EngineSession(factory, journal, std::move(plugin)));
}

// The order matters: the instance goes before the factory that made it, and plugin_, being a
// member, is destroyed only after this body has made its last calls into the library.
EngineSession::~EngineSession() {
  destroyInstance();
  if (factory_ != nullptr && factory_->releaseFactory != nullptr)
    factory_->releaseFactory(factory_);
}

EngineInstance* EngineSession::createInstance(const FitOptions& options) {
  // A session holds one instance at a time, so a pointer from an earlier createInstance is dead
  // after this line, even when the new creation fails.
  destroyInstance();
  EngineInstance* created = nullptr;
  bool faulted = false;
  guardedCall(
      journal_,
      [&] {
        created = factory_->createInstance(factory_, &options, journal_);
        return 0;
      },
      &faulted);
  // After a fault the instance, if any, is in no state to be used or destroyed.
  instance_ = faulted ? nullptr : created;
  return instance_;
}

void EngineSession::destroyInstance() {
  if (instance_ == nullptr) return;
  EngineInstance* instance = instance_;
  // Cleared before the call, so that a fault inside the engine's destroy cannot lead to a second
  // attempt from the destructor or the next createInstance.
  instance_ = nullptr;
  guardedCall(journal_, [&] { return instance->entryPoints->destroyInstance(instance); });
}

int32_t EngineSession::worstSeverity() const {
  if (instance_ == nullptr) return 0;
  int32_t severity = 0;
  uint64_t size = sizeof severity;
  bool faulted = false;
  const int32_t status = guardedCall(
      journal_,
      [&] {
        return instance_->entryPoints->queryResult(
            instance_, CLUSTFIT_RESULT_WORST_SEVERITY, &severity, &size);
      },
      &faulted);
  // A fault is tested before the status and counts as an error, whereas a query that merely fails
  // counts as nothing reported.
  if (faulted) return CLUSTFIT_SEVERITY_ERROR;
  return status == 0 ? severity : 0;
}

}  // namespace clustfit::cli
