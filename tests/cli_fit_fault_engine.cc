// A stand-in engine plug-in for the program's fault handling: it offers every entry point the
// fit command calls, and readObservations writes through a null pointer on the calling thread.
// destroyInstance leaves a plain line in the caller's journal so that a test can see that the
// program destroyed the instance after the fault.
#include <cstdint>

#include "include/clustfit/engine.h"
#include "include/clustfit/status.h"

namespace {

const KernelObject* gKernel = nullptr;
CfJournal* gJournal = nullptr;
EntryPointTable gEntries{};
EngineInstance gInstance{};
EngineFactory gFactory{};

int32_t destroyInstance(EngineInstance*) {
  if (gKernel != nullptr && gJournal != nullptr) {
    gKernel->journalWrite(gJournal, 0, u"stand-in engine: instance destroyed", 0);
  }
  return 0;
}

int32_t queryResult(EngineInstance*, uint32_t code, void* buffer, uint64_t* size) {
  if (code != CLUSTFIT_RESULT_WORST_SEVERITY) {
    if (buffer == nullptr && size != nullptr && *size == 0) return 0;
    return CLUSTFIT_HOST_NO_VALUE;
  }
  if (size == nullptr) return CLUSTFIT_HOST_INVALID;
  if (buffer == nullptr) {
    if (*size != 0) return CLUSTFIT_HOST_NO_VALUE;
    *size = 4;
    return 0;
  }
  *static_cast<int32_t*>(buffer) = 0;
  return 0;
}

// The null store is the point: the sanitizer build must let it reach the fault trap.
__attribute__((no_sanitize("null"))) int32_t readObservations(EngineInstance*) {
  volatile int32_t* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

int32_t fitModel(EngineInstance*) { return 0; }

EngineInstance* createInstance(EngineFactory*, const FitOptions*, CfJournal* journal) {
  gJournal = journal;
  gEntries.destroyInstance = &destroyInstance;
  gEntries.queryResult = &queryResult;
  gEntries.readObservations = &readObservations;
  gEntries.fitModel = &fitModel;
  gInstance.journal = journal;
  gInstance.entryPoints = &gEntries;
  return &gInstance;
}

int32_t version(void*, int32_t* a, int32_t* b, int32_t* c) {
  *a = 7;
  *b = 1;
  *c = 1;
  return 0;
}

int32_t releaseFactory(EngineFactory*) { return 0; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t qvextent(const KernelObject* kernel) {
  gKernel = kernel;
  return 0;
}

__attribute__((visibility("default"))) int32_t qvextver(const KernelObject* kernel,
                                                        int32_t* major,
                                                        int32_t* minor) {
  gKernel = kernel;
  *major = 7;
  *minor = 1;
  return 0;
}

// The factory export is named like the project's namespace, hence the assembler name.
__attribute__((visibility("default"))) EngineFactory* engineFactory(void*,
                                                                    CfJournal*) __asm__("clustfit");
__attribute__((visibility("default"))) EngineFactory* engineFactory(void*, CfJournal*) {
  gFactory.interfaceVersion = &version;
  gFactory.implementationVersion = &version;
  gFactory.releaseFactory = &releaseFactory;
  gFactory.createInstance = &createInstance;
  return &gFactory;
}

}  // extern "C"
