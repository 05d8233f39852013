// The process-wide service table. It is built once (a function-local static, so the first
// call from any thread is safe); building it registers the shipped extensions and installs
// the fault handlers. Every service is a kernel function with the table's C signature; none
// lets a C++ exception escape.
#include "hostkernel/kernel_object.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "hostkernel/events.h"
#include "hostkernel/extensions.h"
#include "hostkernel/faults.h"
#include "hostkernel/host_options.h"
#include "hostkernel/journal.h"
#include "hostkernel/locale.h"
#include "hostkernel/object_internal.h"
#include "hostkernel/pool.h"
#include "hostkernel/threads.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

// Fills the table of function pointers that kernelObject hands out, releases objects through the
// destroy hook in their header, and works out the processor count. The first kernelObject call
// runs buildKernelObject; later calls return the same constant table. The processor count is the
// smaller of a value detected once and a process-wide limit that can only fall.
constexpr uint32_t kInterfaceMajor = 7;
constexpr uint32_t kInterfaceMinor = 1;

// INT64_MAX stands for no limit, since the minimum then gives the detected count.
std::atomic<int64_t> gCpuLimit{INT64_MAX};

int64_t detectedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may use, not those in the machine. If it
  // cannot be read, the hardware count serves, and 1 when that is unknown (0).
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

void releaseService(void* object) { releaseObject(object); }

void* loadExtensionService(const char16_t* name, int64_t length, uint32_t /*flags*/) {
  try {
    const std::u16string_view key = textView(name, length);
    return key.empty() ? nullptr : loadExtensionByName(key);
  } catch (...) {
    return nullptr;
  }
}

KernelObject buildKernelObject() {
  KernelObject kernel{};
  kernel.interfaceMajor = kInterfaceMajor;
  kernel.interfaceMinor = kInterfaceMinor;
  kernel.release = &releaseService;
  kernel.createPool = &createPool;
  kernel.poolAlloc = &poolAlloc;
  kernel.poolFree = &poolFree;
  kernel.createJournal = &createJournal;
  kernel.journalFormat = &journalFormat;
  kernel.journalWrite = &journalWrite;
  kernel.journalReport = &journalReport;
  kernel.createEvent = &createEvent;
  kernel.eventPost = &eventPost;
  kernel.eventPoll = &eventPoll;
  kernel.eventReset = &eventReset;
  kernel.createThread = &createThread;
  kernel.currentContext = &currentContext;
  kernel.waitForEvents = &waitForEvents;
  kernel.setFaultHandler = &setFaultHandler;
  kernel.clearFaultHandler = &clearFaultHandler;
  kernel.resumeAt = &resumeAt;
  kernel.hostControl = &hostControl;
  kernel.getHostOption = &getHostOption;
  kernel.getLocale = &getLocale;
  kernel.openEncodingConverters = &openEncodingConverters;
  kernel.convertText = &convertText;
  kernel.loadExtension = &loadExtensionService;
  // This still runs inside the initialisation of the static in kernelObject, so neither call may
  // call kernelObject itself.
  registerBuiltinExtensions();
  installFaultHandlers();
  return kernel;
}

}  // namespace

void releaseObject(void* object) {
  if (object == nullptr) {
    return;
  }
  // Needs the ObjectHeader at the very start of the object. A wrong mark or a missing destroy hook
  // makes the release do nothing.
  auto* header = static_cast<ObjectHeader*>(object);
  if (header->magic != kObjectMagic || header->destroy == nullptr) {
    return;
  }
  header->destroy(header);
}

const KernelObject* kernelObject() {
  static const KernelObject kernel = buildKernelObject();
  return &kernel;
}

int64_t hostCpuCount() {
  // Detected on the first call only, so later affinity changes go unnoticed, while a lowered limit
  // takes effect at once.
  static const int64_t detected = detectedCpuCount();
  return std::min(detected, gCpuLimit.load(std::memory_order_relaxed));
}

void limitHostCpuCount(int64_t count) {
  if (count < 1) {
    return;
  }
  int64_t current = gCpuLimit.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop ends once another thread has set a limit as low
  // or lower. After a limit of 1, a call with 64 changes nothing.
  while (count < current &&
         !gCpuLimit.compare_exchange_weak(current, count, std::memory_order_relaxed)) {
  }
}

}  // namespace clustfit::kernel
