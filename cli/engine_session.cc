// Engine loading and instance lifetime for the program.
#include "cli/engine_session.h"

#include "hostkernel/kernel_object.h"
#include "hostkernel/plugin_loader.h"

namespace clustfit::cli {

std::unique_ptr<EngineSession> EngineSession::open(CfJournal* journal, std::string* error) {
  kernel::Plugin plugin;
  if (!kernel::loadPlugin("clustfit", &plugin, error)) return nullptr;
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
  return std::unique_ptr<EngineSession>(new EngineSession(factory, journal));
}

EngineSession::~EngineSession() {
  destroyInstance();
  if (factory_ != nullptr && factory_->releaseFactory != nullptr) factory_->releaseFactory(factory_);
}

EngineInstance* EngineSession::createInstance(const FitOptions& options) {
  destroyInstance();
  instance_ = factory_->createInstance(factory_, &options, journal_);
  return instance_;
}

void EngineSession::destroyInstance() {
  if (instance_ == nullptr) return;
  instance_->entryPoints->destroyInstance(instance_);
  instance_ = nullptr;
}

int32_t EngineSession::worstSeverity() const {
  if (instance_ == nullptr) return 0;
  int32_t severity = 0;
  uint64_t size = sizeof severity;
  if (instance_->entryPoints->queryResult(instance_, CLUSTFIT_RESULT_WORST_SEVERITY, &severity,
                                          &size) != 0) {
    return 0;
  }
  return severity;
}

}  // namespace clustfit::cli
