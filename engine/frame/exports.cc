// The engine library's four exports: the kernel hand-over (qvextent, qvextver), the build
// identification (qvvercn1) and the factory (clustfit). Nothing else is visible.
#include <cstdint>
#include <iterator>

#include "engine/frame/factory.h"
#include "engine/frame/guard.h"
#include "engine/frame/version.h"
#include "engine/host/kernel_access.h"
#include "include/clustfit/engine.h"

#define CLUSTFIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Identification texts reported by qvvercn1; empty texts fill the rest of its 25 references.
const char* const kBuildIdentification[] = {"clustfit",
                                            clustfit::frame::kImplementationVersionText,
                                            "GEE engine",
                                            __DATE__,
                                            __TIME__,
                                            "x86_64",
                                            "linux",
                                            "C++20",
                                            clustfit::frame::kInterfaceVersionText};
constexpr int kIdentificationWords = 25;
static_assert(std::size(kBuildIdentification) <= kIdentificationWords);

}  // namespace

CLUSTFIT_EXPORT int32_t qvextent(const KernelObject* kernel) {
  clustfit::host::setHostKernel(kernel);
  return 0;
}

CLUSTFIT_EXPORT int32_t qvextver(const KernelObject* kernel, int32_t* major, int32_t* minor) {
  clustfit::host::setHostKernel(kernel);
  if (major != nullptr) *major = clustfit::frame::kInterfaceVersion[0];
  if (minor != nullptr) *minor = clustfit::frame::kInterfaceVersion[1];
  return 0;
}

CLUSTFIT_EXPORT int32_t qvvercn1(void* words[26]) {
  if (words == nullptr) return CLUSTFIT_HOST_INVALID;
  for (int i = 0; i < kIdentificationWords; ++i) {
    const bool given = i < static_cast<int>(std::size(kBuildIdentification));
    words[i] = const_cast<char*>(given ? kBuildIdentification[i] : "");
  }
  words[kIdentificationWords] = nullptr;
  return 0;
}

// The factory export carries the library's own name, which is also the engine's namespace;
// the assembler label gives the symbol that name without clashing in C++.
CLUSTFIT_EXPORT EngineFactory* engineFactoryExport(void* hostObject,
                                                   CfJournal* callerJournal) __asm__("clustfit");

EngineFactory* engineFactoryExport(void* /*hostObject*/, CfJournal* callerJournal) {
  return clustfit::frame::guardPointer(
      [&] { return clustfit::frame::createFactory(callerJournal); });
}
