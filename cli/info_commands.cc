// `clustfit messages` and `clustfit version`.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/engine_session.h"
#include "hostkernel/catalogue_client.h"
#include "hostkernel/journal.h"
#include "hostkernel/kernel_object.h"

namespace clustfit::cli {

int runMessagesCommand() {
  std::vector<kernel::CatalogueEntry> entries;
  std::string error;
  if (kernel::listCatalogue(&entries, &error) != 0) {
    std::fprintf(stderr, "clustfit: cannot read the message catalogue: %s\n", error.c_str());
    return kExitEngineError;
  }
  for (const kernel::CatalogueEntry& entry : entries) {
    std::printf("%d\t%s\t%s\t%s\n",
                entry.index,
                entry.symbol.c_str(),
                entry.signature.c_str(),
                entry.text.c_str());
  }
  return kExitOk;
}

int runVersionCommand(int threads) {
  const KernelObject* kernel = kernel::kernelObject();
  CfJournal* journal = kernel->createJournal(1024000, 1, nullptr, nullptr, u"clustfit");
  std::string error;
  std::unique_ptr<EngineSession> session = EngineSession::open(journal, &error);
  if (session == nullptr) {
    std::fprintf(stderr, "clustfit: %s\n", error.c_str());
    kernel->release(journal);
    return kExitEngineError;
  }
  int32_t a = 0, b = 0, c = 0;
  EngineFactory* factory = const_cast<EngineFactory*>(session->factory());
  factory->interfaceVersion(factory, &a, &b, &c);
  std::printf("engine interface %d.%d.%d", a, b, c);
  factory->implementationVersion(factory, &a, &b, &c);
  std::printf(", implementation %d.%d.%d\n", a, b, c);

  FitOptions options{};
  options.threads = static_cast<uint8_t>(threads > 255 ? 255 : threads);
  options.alpha = 0.05;
  options.singular = 1e-7;
  EngineInstance* instance = session->createInstance(options);
  int status = kExitOk;
  if (instance == nullptr) {
    std::fprintf(stderr, "clustfit: the engine could not create an instance\n");
    status = kExitEngineError;
  } else {
    std::printf("host processors %lld, worker threads requested %d\n",
                static_cast<long long>(kernel::hostCpuCount()),
                threads);
    if (session->worstSeverity() >= CLUSTFIT_SEVERITY_ERROR) status = kExitEngineError;
    session->destroyInstance();
  }
  session.reset();
  kernel->release(journal);
  return status;
}

}  // namespace clustfit::cli
