// The catalogue plug-in's exports: the factory "clustmsgen" and the kernel hand-over and
// identification hooks. The catalogue keeps its own process-wide kernel reference and reaches
// the host only through it. Nothing escapes an export: every one runs inside a guard.
#include <atomic>

#include "catalogue/catalogue_internal.h"
#include "include/clustfit/catalogue.h"

// C linkage keeps the plain name that the loader looks up, and default visibility keeps the symbol
// exported even when the build hides symbols.
#define CLUSTFIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace clustfit::catalogue {
namespace {

// Null until qvextent or qvextver hands a kernel over; until then the factory returns null. The
// kernel is not owned and has to outlive its use here.
std::atomic<const KernelObject*> gKernel{nullptr};

constexpr int32_t kInterfaceMajor = 7;
constexpr int32_t kInterfaceMinor = 1;

struct VersionTriple {
  int32_t a;
  int32_t b;
  int32_t c;
};
constexpr VersionTriple kCatalogueInterface = {7, 1, 1};
constexpr VersionTriple kImplementation = {1, 1, 1};

// One entry shorter than the identification record, whose last word is the null that qvvercn1
// adds. Unused words are empty texts, so that null marks nothing but the end.
const char16_t* const kIdentification[CLUSTFIT_IDENTIFICATION_WORDS - 1] = {
    u"clustmsgen",
    u"English message catalogue",
    u"group clustmsg",
    u"group number 233",
    u"language en",
    u"147 messages",
    u"interface 7.1.1",
    u"implementation 1.1.1",
    u"kernel interface 7.1",
    u"compiler " __VERSION__,
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
};

// The record is only tested for null and not read; it is there because every function of the
// record takes it. Outputs that are null are skipped.
int32_t writeVersion(const CfCatalogue* record,
                     int32_t* outA,
                     int32_t* outB,
                     int32_t* outC,
                     const VersionTriple& version) {
  if (record == nullptr) {
    return CLUSTFIT_HOST_INVALID;
  }
  if (outA != nullptr) {
    *outA = version.a;
  }
  if (outB != nullptr) {
    *outB = version.b;
  }
  if (outC != nullptr) {
    *outC = version.c;
  }
  return 0;
}

int32_t interfaceVersion(const CfCatalogue* record, int32_t* outA, int32_t* outB, int32_t* outC) {
  return guardStatus([&] { return writeVersion(record, outA, outB, outC, kCatalogueInterface); });
}

int32_t implementationVersion(const CfCatalogue* record,
                              int32_t* outA,
                              int32_t* outB,
                              int32_t* outC) {
  return guardStatus([&] { return writeVersion(record, outA, outB, outC, kImplementation); });
}

// The release goes through the kernel set at this moment, not one remembered in the record. A
// record must therefore be released while the kernel that made it is still set.
int32_t releaseFactory(CfCatalogue* record) {
  return guardStatus([&] {
    const KernelObject* kernel = catalogueKernel();
    if (record == nullptr || kernel == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    // The record lives in the pool, so the pool must be read before it is released.
    CfPool* pool = record->pool;
    kernel->release(pool);
    return 0;
  });
}

// Creates a pool for the record alone, places the record in it and fills it in. No kernel, no pool
// or no memory each give null, and no pool is left behind in any of these cases.
CfCatalogue* createFactory(void* argument, CfJournal* journal) {
  const KernelObject* kernel = catalogueKernel();
  if (kernel == nullptr) {
    return nullptr;
  }
  const uint32_t options[3] = {0, 0, 0};
  CfPool* pool = kernel->createPool(options, journal, u"QVMsg Pool");
  if (pool == nullptr) {
    return nullptr;
  }
  // With flags 0 the memory is not taken to be zeroed, so a field added to the record has to be
  // assigned below as well.
  auto* record =
      static_cast<CfCatalogue*>(kernel->poolAlloc(pool, sizeof(CfCatalogue), /*flags=*/0));
  if (record == nullptr) {
    if (journal != nullptr) {
      kernel->journalReport(journal,
                            CLUSTFIT_SEVERITY_ERROR,
                            CLUSTFIT_HOST_NO_MEMORY,
                            /*args=*/nullptr,
                            /*argCount=*/0);
    }
    // No record exists to carry the pool to releaseFactory, so this is the last chance to release
    // it.
    kernel->release(pool);
    return nullptr;
  }
  record->tag = CLUSTFIT_CATALOGUE_TAG;
  record->interfaceVersion = interfaceVersion;
  record->implementationVersion = implementationVersion;
  record->factoryArgument = argument;
  record->releaseFactory = releaseFactory;
  // Kept so that releaseFactory can find the pool again from the record alone.
  record->pool = pool;
  record->lookupText = lookupText;
  record->nextMessageId = nextMessageId;
  record->lookupAlternate = lookupAlternate;
  record->lookupSymbol = lookupSymbol;
  record->groupNumber = kGroupNumber;
  // Name and language point to literals in the plug-in and are valid only while it stays loaded.
  record->groupName = u"clustmsg";
  record->language = u"en";
  return record;
}

}  // namespace

// Pairs with the release store below: a thread that sees the new pointer also sees what was
// written to the kernel object before it was handed over.
const KernelObject* catalogueKernel() { return gKernel.load(std::memory_order_acquire); }

void setCatalogueKernel(const KernelObject* kernel) {
  gKernel.store(kernel, std::memory_order_release);
}

}  // namespace clustfit::catalogue

namespace catalogue = clustfit::catalogue;

// The result is a pointer and not a status, so this export catches for itself and turns an
// exception into null.
CLUSTFIT_EXPORT CfCatalogue* clustmsgen(void* argument, CfJournal* journal) {
  try {
    return catalogue::createFactory(argument, journal);
  } catch (...) {
    return nullptr;
  }
}

// A null kernel is refused before the store, so a kernel set earlier stays in place.
CLUSTFIT_EXPORT int32_t qvextent(const KernelObject* kernel) {
  return catalogue::guardStatus([&] {
    if (kernel == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    catalogue::setCatalogueKernel(kernel);
    return 0;
  });
}

// Hands the kernel over just as qvextent does and also answers with the kernel interface version,
// 7.1. Either output may be null.
CLUSTFIT_EXPORT int32_t qvextver(const KernelObject* kernel, int32_t* outMajor, int32_t* outMinor) {
  return catalogue::guardStatus([&] {
    if (kernel == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    catalogue::setCatalogueKernel(kernel);
    if (outMajor != nullptr) {
      *outMajor = catalogue::kInterfaceMajor;
    }
    if (outMinor != nullptr) {
      *outMinor = catalogue::kInterfaceMinor;
    }
    return 0;
  });
}

// The caller's array needs room for CLUSTFIT_IDENTIFICATION_WORDS pointers. They point to static
// texts of the plug-in and are not to be freed.
CLUSTFIT_EXPORT int32_t qvvercn1(const char16_t** record) {
  return catalogue::guardStatus([&] {
    if (record == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    for (int32_t i = 0; i < CLUSTFIT_IDENTIFICATION_WORDS - 1; ++i) {
      record[i] = catalogue::kIdentification[i];
    }
    record[CLUSTFIT_IDENTIFICATION_WORDS - 1] = nullptr;
    return 0;
  });
}
