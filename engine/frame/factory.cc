// Factory record: version callbacks, release, and instance creation.
#include "engine/frame/factory.h"

#include "engine/core/message_reporting.h"
#include "engine/frame/guard.h"
#include "engine/frame/instance.h"
#include "engine/frame/version.h"
#include "engine/host/services.h"

namespace clustfit::frame {
namespace {

// Null outputs are skipped, so a caller may ask for just some of the three parts. The array
// reference makes the compiler reject a version that does not have exactly three.
int32_t setVersion(int32_t* a, int32_t* b, int32_t* c, const int32_t (&version)[3]) {
  if (a != nullptr) *a = version[0];
  if (b != nullptr) *b = version[1];
  if (c != nullptr) *c = version[2];
  return 0;
}

int32_t interfaceVersion(void* /*record*/, int32_t* a, int32_t* b, int32_t* c) {
  return setVersion(a, b, c, kInterfaceVersion);
}

int32_t implementationVersion(void* /*record*/, int32_t* a, int32_t* b, int32_t* c) {
  return setVersion(a, b, c, kImplementationVersion);
}

// The record lies in its own pool, so this release frees it too and the factory pointer is dead
// afterwards. Instance pools are created without a parent, not under this one.
int32_t releaseFactory(EngineFactory* factory) {
  if (factory != nullptr) host::releaseObject(factory->factoryPool);
  return 0;
}

// An exception during creation reaches the host as a null instance, the same result as a refused
// creation.
EngineInstance* createInstanceEntry(EngineFactory* /*factory*/,
                                    const FitOptions* options,
                                    CfJournal* callerJournal) {
  return guardPointer([&] { return createInstance(options, callerJournal); });
}

}  // namespace

EngineFactory* createFactory(CfJournal* callerJournal) {
  if (!host::hostPresent()) return nullptr;
  CfPool* pool =
      host::createPool(host::PoolKind::kDefault, callerJournal, u"clustfit extension pool");
  if (pool == nullptr) return nullptr;
  auto* factory = host::allocateArray<EngineFactory>(pool, 1);
  // The pool can go before the report because the message is written to the caller's journal,
  // which does not belong to this pool.
  if (factory == nullptr) {
    host::releaseObject(pool);
    core::reportToJournal(
        callerJournal, CLUSTFIT_SEVERITY_ERROR, CLUSTFIT_HOST_NO_MEMORY, nullptr, 0);
    return nullptr;
  }
  factory->interfaceVersion = &interfaceVersion;
  factory->implementationVersion = &implementationVersion;
  factory->releaseFactory = &releaseFactory;
  factory->factoryPool = pool;
  factory->createInstance = &createInstanceEntry;
  return factory;
}

}  // namespace clustfit::frame
