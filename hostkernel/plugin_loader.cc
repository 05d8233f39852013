// Loading plug-ins by name with the platform loader. Each name is opened and handed the
// kernel once per process; later requests get the cached plug-in. Handles are never closed,
// so addresses taken from a plug-in stay valid for the life of the process.
#include "hostkernel/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "hostkernel/kernel_object.h"

#ifndef CLUSTFIT_DEFAULT_PLUGIN_DIR
#define CLUSTFIT_DEFAULT_PLUGIN_DIR ""
#endif

namespace clustfit::kernel {
namespace {

using KernelVersionEntry = int32_t (*)(const KernelObject*, int32_t*, int32_t*);
using KernelEntry = int32_t (*)(const KernelObject*);

struct LoaderState {
  std::mutex mutex;
  // The transparent comparator lets loadPlugin look up a string_view without building a
  // std::string first. An entry is added after a successful hand-over and is never removed.
  std::map<std::string, Plugin, std::less<>> loaded;
};

LoaderState& loaderState() {
  static LoaderState state;
  return state;
}

std::string executableDirectory() {
  std::string path(4096, '\0');
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // buffer counts as a failure: 4095 bytes are accepted, 4096 are not.
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
    return {};
  }
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  // "/opt/app/bin/tool" gives "/opt/app/bin", which the search turns into "/opt/app/bin/../lib". A
  // program directly under "/" gives an empty string, and that search folder is left out.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The directories searched, in order of preference.
std::vector<std::string> pluginDirectories() {
  std::vector<std::string> directories;
  const char* fromEnvironment = std::getenv("CLUSTFIT_PLUGIN_DIR");
  // An empty variable counts as unset. The value is taken whole as one folder, not split at
  // colons.
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    directories.emplace_back(fromEnvironment);
  }
  const std::string programDirectory = executableDirectory();
  if (!programDirectory.empty()) {
    directories.push_back(programDirectory + "/../lib");
  }
  if (CLUSTFIT_DEFAULT_PLUGIN_DIR[0] != '\0') {
    directories.emplace_back(CLUSTFIT_DEFAULT_PLUGIN_DIR);
  }
  return directories;
}

std::string loaderError() {
  // dlerror clears the message as it returns it, so it is called once and the result kept.
  const char* message = dlerror();
  return message != nullptr ? message : "unknown loader error";
}

// Hands the kernel to a freshly opened plug-in, preferring the export that reports the
// plug-in's interface version.
bool handOverKernel(void* handle, std::string_view name, std::string* error) {
  const KernelObject* kernel = kernelObject();
  if (kernel == nullptr) {
    *error = "the host kernel is not available";
    return false;
  }
  // When this export exists its answer is final: a refusal or a version mismatch does not fall
  // back to qvextent.
  if (auto entry = reinterpret_cast<KernelVersionEntry>(dlsym(handle, "qvextver"))) {
    int32_t major = 0;
    int32_t minor = 0;
    const int32_t status = entry(kernel, &major, &minor);
    if (status != 0) {
      *error = "plug-in '" + std::string(name) + "' refused the kernel (status " +
               std::to_string(status) + ")";
      return false;
    }
    // Only the major number decides. With a kernel at 3.1, a plug-in reporting 3.7 is accepted and
    // one reporting 4.1 is refused; the minor number only appears in the message.
    if (static_cast<uint32_t>(major) != kernel->interfaceMajor) {
      *error = "plug-in '" + std::string(name) + "' expects kernel interface " +
               std::to_string(major) + "." + std::to_string(minor) + ", the kernel offers " +
               std::to_string(kernel->interfaceMajor) + "." +
               std::to_string(kernel->interfaceMinor);
      return false;
    }
    return true;
  }
  if (auto entry = reinterpret_cast<KernelEntry>(dlsym(handle, "qvextent"))) {
    const int32_t status = entry(kernel);
    if (status != 0) {
      *error = "plug-in '" + std::string(name) + "' refused the kernel (status " +
               std::to_string(status) + ")";
      return false;
    }
    return true;
  }
  *error = "plug-in '" + std::string(name) + "' exports neither qvextver nor qvextent";
  return false;
}

bool openPlugin(std::string_view name, Plugin* out, std::string* error) {
  const std::string fileName = "lib" + std::string(name) + ".so";
  std::string searched;
  for (const std::string& directory : pluginDirectories()) {
    const std::string path = directory + "/" + fileName;
    // Only an absent file moves the search on. A file that exists but fails to load or refuses the
    // kernel ends it, so its error is reported instead of being hidden by a copy in a later
    // folder.
    if (access(path.c_str(), F_OK) != 0) {
      searched += (searched.empty() ? "" : ", ") + directory;
      continue;
    }
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_LOCAL keeps
    // each plug-in's exports out of global lookup, since plug-ins share entry names such as
    // qvextver.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      *error = "cannot load plug-in '" + std::string(name) + "': " + loaderError();
      return false;
    }
    if (!handOverKernel(handle, name, error)) {
      // A refused library is closed; only handles that are handed out stay open.
      dlclose(handle);
      return false;
    }
    out->handle = handle;
    out->path = path;
    return true;
  }
  *error = "plug-in '" + std::string(name) + "' (" + fileName + ") not found; searched " +
           (searched.empty() ? std::string("no directory") : searched) +
           "; set CLUSTFIT_PLUGIN_DIR to the folder that holds it";
  return false;
}

}  // namespace

bool loadPlugin(std::string_view name, Plugin* out, std::string* error) {
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  if (out == nullptr) {
    message = "no place for the loaded plug-in";
    return false;
  }
  // A slash would let the name choose a folder: "a/b" would become "liba/b.so" below the searched
  // directory.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    message = "invalid plug-in name '" + std::string(name) + "'";
    return false;
  }
  // Built before the lock: building the kernel must never wait on a plug-in being loaded.
  kernelObject();
  LoaderState& state = loaderState();
  // Held through opening and hand-over, so a second thread asking for the same name waits and then
  // finds the cached entry. The mutex is not recursive: a plug-in's entry must not call
  // loadPlugin.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (auto found = state.loaded.find(name); found != state.loaded.end()) {
    *out = found->second;
    return true;
  }
  Plugin plugin;
  if (!openPlugin(name, &plugin, &message)) {
    return false;
  }
  // Failures are not cached, so a later call searches again and rereads the environment. A cached
  // name keeps its first path even if the variable changes.
  state.loaded.emplace(std::string(name), plugin);
  *out = plugin;
  return true;
}

void* pluginSymbol(const Plugin& plugin, const char* symbol) {
  // With glibc a null handle equals RTLD_DEFAULT, and dlsym would search the whole process instead
  // of one plug-in.
  if (plugin.handle == nullptr || symbol == nullptr) {
    return nullptr;
  }
  return dlsym(plugin.handle, symbol);
}

}  // namespace clustfit::kernel
