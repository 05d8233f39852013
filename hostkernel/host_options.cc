// Overrides are looked up before the kernel's own options, so a hidden option is absent even
// though the kernel knows it.
#include "hostkernel/host_options.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "hostkernel/kernel_object.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/kernel.h"

namespace clustfit::kernel {
namespace {

// Answers reads of named integer options from a table of overrides first and from the kernel's
// built-in values second. getHostOption checks its arguments, gets the value through lookUp and
// copies it out. The override functions change the same table under the same mutex, so a change
// shows at the next read.
constexpr int32_t kIntegerType = 3;

struct Overrides {
  std::mutex mutex;
  std::map<std::u16string, std::optional<int64_t>, std::less<>> values;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

std::optional<int64_t> kernelOption(std::u16string_view name) {
  if (name == u"host.cpucount") {
    return hostCpuCount();
  }
  if (name == u"QVNLS.KRN_SESSION_CEI") {
    return kSessionEncodingUtf8;
  }
  return std::nullopt;
}

std::optional<int64_t> lookUp(std::u16string_view name) {
  {
    Overrides& table = overrides();
    std::lock_guard lock(table.mutex);
    if (auto found = table.values.find(name); found != table.values.end()) {
      // An entry holding no value is returned as it is, which hides the option instead of falling
      // through to kernelOption.
      return found->second;
    }
  }
  return kernelOption(name);
}

}  // namespace

int32_t getHostOption(
    const char16_t* name, int64_t length, int32_t type, void* outValue, int64_t outSize) {
  if (name == nullptr || outValue == nullptr || type != kIntegerType) {
    return CLUSTFIT_HOST_INVALID;
  }
  try {
    const std::optional<int64_t> value = lookUp(textView(name, length));
    if (!value) {
      return CLUSTFIT_HOST_NOT_FOUND;
    }
    // Checked after the lookup, so an unknown name gives CLUSTFIT_HOST_NOT_FOUND even with a size
    // of 4.
    if (outSize < static_cast<int64_t>(sizeof(int64_t))) {
      return CLUSTFIT_HOST_BUFFER_SMALL;
    }
    // Copying bytes puts no alignment demand on outValue.
    std::memcpy(outValue, &*value, sizeof(int64_t));
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

void overrideHostOption(std::u16string_view name, std::optional<int64_t> value) {
  Overrides& table = overrides();
  std::lock_guard lock(table.mutex);
  // An empty value is stored, not erased: hiding "host.cpucount" keeps an entry that lookUp finds.
  table.values.insert_or_assign(std::u16string(name), value);
}

void clearHostOptionOverrides() {
  Overrides& table = overrides();
  std::lock_guard lock(table.mutex);
  table.values.clear();
}

}  // namespace clustfit::kernel
