// The program's handle on the engine plug-in: loads libclustfit.so by name, takes its
// factory, creates and destroys instances, and calls entry points under the kernel's fault
// guard so that a fault in the engine never takes the program down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hostkernel/plugin_loader.h"
#include "include/clustfit/engine.h"

namespace clustfit::cli {

class EngineSession {
 public:
  // Loads the engine (lib<library>.so: the plug-in, or an engine built from the same objects
  // with entry points of its own) and takes its factory. On failure gives none and a message in
  // *error.
  static std::unique_ptr<EngineSession> open(CfJournal* journal,
                                             std::string* error,
                                             std::string_view library = "clustfit");
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // A new instance for `options`, or none (the journal says why when the engine reported, or
  // when a fault was trapped: a severity-4 report of the fault code).
  EngineInstance* createInstance(const FitOptions& options);

  // Destroys the current instance (if any), under the fault guard.
  void destroyInstance();

  EngineInstance* instance() const { return instance_; }
  const EngineFactory* factory() const { return factory_; }
  // Address of an export of the loaded engine library, or none.
  void* symbol(const char* name) const { return kernel::pluginSymbol(plugin_, name); }

  // Worst severity the instance reported so far (queryResult item 1); 0 without instance, 4
  // when the query itself faulted.
  int32_t worstSeverity() const;

 private:
  EngineSession(EngineFactory* factory, CfJournal* journal, kernel::Plugin plugin)
      : factory_(factory), journal_(journal), plugin_(std::move(plugin)) {}
  EngineFactory* factory_ = nullptr;
  CfJournal* journal_ = nullptr;
  EngineInstance* instance_ = nullptr;
  kernel::Plugin plugin_;
};

}  // namespace clustfit::cli
