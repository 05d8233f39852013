// The extension registry: a name-to-factory map behind one mutex. Factories run outside the
// lock so that a factory may itself load another extension.
#include "hostkernel/extensions.h"

#include <map>
#include <mutex>
#include <string>

namespace clustfit::kernel {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::u16string, ExtensionFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void registerExtension(std::u16string_view name, ExtensionFactory factory) {
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  if (factory == nullptr) {
    table.factories.erase(std::u16string(name));
    return;
  }
  table.factories.insert_or_assign(std::u16string(name), factory);
}

void* loadExtensionByName(std::u16string_view name) {
  ExtensionFactory factory = nullptr;
  {
    Registry& table = registry();
    std::lock_guard lock(table.mutex);
    if (auto found = table.factories.find(name); found != table.factories.end()) {
      factory = found->second;
    }
  }
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace clustfit::kernel
