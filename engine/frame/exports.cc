// The engine library's four exports: the kernel hand-over (qvextent, qvextver), the build
// identification (qvvercn1) and the factory (clustfit). Nothing else is visible.
#include <cstdint>

#include "engine/frame/factory.h"
#include "engine/frame/guard.h"
#include "engine/host/kernel_access.h"
#include "include/clustfit/engine.h"

#define CLUSTFIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Identification texts reported by qvvercn1: 25 references, then a zero word.
const char* const kBuildIdentification[25] = {
    "clustfit",  "1.0.0",       "GEE engine", __DATE__, __TIME__, "x86_64", "linux", "C++20",
    "interface 7.1", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};

}  // namespace

CLUSTFIT_EXPORT int32_t qvextent(const KernelObject* kernel) {
  clustfit::host::setHostKernel(kernel);
  return 0;
}

CLUSTFIT_EXPORT int32_t qvextver(const KernelObject* kernel, int32_t* major, int32_t* minor) {
  clustfit::host::setHostKernel(kernel);
  if (major != nullptr) *major = 7;
  if (minor != nullptr) *minor = 1;
  return 0;
}

CLUSTFIT_EXPORT int32_t qvvercn1(void* words[26]) {
  if (words == nullptr) return CLUSTFIT_HOST_INVALID;
  for (int i = 0; i < 25; ++i) words[i] = const_cast<char*>(kBuildIdentification[i]);
  words[25] = nullptr;
  return 0;
}

// The factory export carries the library's own name, which is also the engine's namespace;
// the assembler label gives the symbol that name without clashing in C++.
CLUSTFIT_EXPORT EngineFactory* engineFactoryExport(void* hostObject, CfJournal* callerJournal)
    __asm__("clustfit");

EngineFactory* engineFactoryExport(void* /*hostObject*/, CfJournal* callerJournal) {
  return clustfit::frame::guardPointer(
      [&] { return clustfit::frame::createFactory(callerJournal); });
}
