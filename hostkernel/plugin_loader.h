// Loading plug-in shared libraries by name with the platform loader.
#pragma once

#include <string>
#include <string_view>

namespace clustfit::kernel {

// A loaded plug-in: the library handle, kept open for the life of the process.
struct Plugin {
  void* handle = nullptr;
  std::string path;
};

// Loads lib<name>.so (for example "clustfit" or "clustmsgen") from the plug-in directory:
// $CLUSTFIT_PLUGIN_DIR, else ../lib beside the running program, else the build's library
// folder. Hands the kernel object over through qvextver (or qvextent). Loading the same
// name twice gives the same plug-in. On failure gives false and a message in *error.
bool loadPlugin(std::string_view name, Plugin* out, std::string* error);

// Address of an export of a loaded plug-in, or none.
void* pluginSymbol(const Plugin& plugin, const char* symbol);

}  // namespace clustfit::kernel
