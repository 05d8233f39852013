// Test-only harness that drives a real engine instance in-process as the host does: the real
// host kernel, createInstance with the caller's options, readObservations, then fitModel under
// the kernel's fault guard (traps enabled on the fit thread too), and the results through
// queryResult. It can count the optimizer runs by wrapping the optimizer extension.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/core/fit_state.h"
#include "engine/frame/instance.h"
#include "engine/host/kernel_access.h"
#include "hostkernel/faults.h"
#include "hostkernel/host_options.h"
#include "hostkernel/journal.h"
#include "hostkernel/kernel_object.h"
#include "include/clustfit/engine.h"
#include "include/clustfit/ext_optimizer.h"
#include "include/clustfit/results.h"

namespace clustfit::estimation::testing {

// Options a host fills for a fit (no fixed scale, the usual tolerances).
inline FitOptions hostOptions(int32_t distribution, int32_t link, int32_t threads) {
  FitOptions options{};
  options.threads = static_cast<uint8_t>(threads);
  options.viewCount = 1;
  options.alpha = 0.05;
  options.scaleValue = -1.0;
  options.singular = 1e-7;
  options.distribution = distribution;
  options.link = link;
  options.corrType = CLUSTFIT_CORR_INDEPENDENT;
  options.maxIterations = 50;
  options.convergence = 1e-4;
  options.meanEpsilon = 1e-12;
  options.initialModelResults = 1;
  options.optimizerSettings.reals[4] = missingValue();
  options.optimizerSettings.reals[7] = missingValue();
  return options;
}

// Counts the runs of every optimizer the engine creates through the wrapped extension.
struct OptimizerRunCounter {
  CfOptimizerExtension wrapper{};
  CfOptimizerExtension* real = nullptr;
  static inline int32_t runs = 0;
  static inline std::vector<int32_t> codes;  // run codes in order
  static inline int32_t (*realRun)(CfOptimizer*) = nullptr;

  static int32_t countedRun(CfOptimizer* optimizer) {
    ++runs;
    codes.push_back(realRun(optimizer));
    return codes.back();
  }
  static CfOptimizer* create(CfOptimizerExtension* extension) {
    auto* self = reinterpret_cast<OptimizerRunCounter*>(extension);
    CfOptimizer* optimizer = self->real->createOptimizer(self->real);
    if (optimizer != nullptr) {
      realRun = optimizer->run;
      optimizer->run = &countedRun;
    }
    return optimizer;
  }
  static void release(CfOptimizerExtension* extension) {
    auto* self = reinterpret_cast<OptimizerRunCounter*>(extension);
    if (self->real != nullptr) self->real->release(self->real);
    self->real = nullptr;
  }
  // Puts the wrapper in place of the instance's optimizer extension.
  void install(core::FitState* state) {
    runs = 0;
    codes.clear();
    real = state->optimizerExtension;
    wrapper.release = &release;
    wrapper.createOptimizer = &create;
    state->optimizerExtension = &wrapper;
  }
};
static_assert(offsetof(OptimizerRunCounter, wrapper) == 0);

class FitHarness {
 public:
  FitHarness() {
    host::setHostKernel(kernel::kernelObject());
    kernel_ = kernel::kernelObject();
    journal_ = kernel_->createJournal(1024000, 1, nullptr, nullptr, u"test host");
  }
  ~FitHarness() {
    if (instance_ != nullptr) instance_->entryPoints->destroyInstance(instance_);
    kernel_->release(journal_);
  }
  FitHarness(const FitHarness&) = delete;
  FitHarness& operator=(const FitHarness&) = delete;

  // Creates the instance (once); the options carry the provider.
  // Messages go to the journal by code (journalReport), so the tests need no catalogue.
  EngineInstance* create(const FitOptions& options) {
    if (instance_ == nullptr) instance_ = frame::createInstance(&options, journal_);
    if (instance_ != nullptr) state()->formattedMessages = 0;
    return instance_;
  }

  int32_t readObservations() { return instance_->entryPoints->readObservations(instance_); }

  // fitModel as the host calls it: under the fault guard.
  int32_t fitModel() {
    EngineInstance* instance = instance_;
    return kernel::runGuarded([instance] { return instance->entryPoints->fitModel(instance); },
                              nullptr);
  }

  int32_t reset() { return instance_->entryPoints->resetInstance(instance_); }

  core::FitState* state() { return frame::fitStateOf(instance_); }

  const CfEstimatesView* estimates() {
    const CfEstimatesView* view = nullptr;
    uint64_t size = sizeof view;
    if (instance_->entryPoints->queryResult(instance_, CLUSTFIT_RESULT_ESTIMATES, &view, &size) !=
        0) {
      return nullptr;
    }
    return view;
  }

  const CfModelSpecRecord* modelSpec() {
    const CfModelSpecRecord* record = nullptr;
    uint64_t size = sizeof record;
    if (instance_->entryPoints->queryResult(
            instance_, CLUSTFIT_RESULT_MODEL_SPEC, &record, &size) != 0) {
      return nullptr;
    }
    return record;
  }

  // Entries of the instance journal with the given code.
  int32_t messageCount(int32_t code, int32_t severity) {
    int32_t count = 0;
    for (const kernel::JournalEntry& entry : kernel::journalEntries(instance_->journal)) {
      if (entry.code == code && entry.severity == severity) ++count;
    }
    return count;
  }
  int32_t worstSeverity() { return state()->worstSeverity; }

 private:
  const KernelObject* kernel_ = nullptr;
  CfJournal* journal_ = nullptr;
  EngineInstance* instance_ = nullptr;
};

}  // namespace clustfit::estimation::testing
