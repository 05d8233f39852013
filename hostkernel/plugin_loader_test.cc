// Loading plug-ins by name: the search through CLUSTFIT_PLUGIN_DIR, the once-per-name cache,
// and the messages given for a missing, unloadable or foreign library.
#include "hostkernel/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace clustfit::kernel {
namespace {

namespace fs = std::filesystem;

// A scratch plug-in folder that CLUSTFIT_PLUGIN_DIR points to while the test runs.
class PluginDirectory {
 public:
  PluginDirectory() {
    std::string pattern = (fs::temp_directory_path() / "clustfit-plugins-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    path_ = mkdtemp(pattern.data());
    const char* previous = std::getenv("CLUSTFIT_PLUGIN_DIR");
    hadPrevious_ = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    previous_ = hadPrevious_ ? previous : "";
    setenv("CLUSTFIT_PLUGIN_DIR", path_.c_str(), 1);
  }
  ~PluginDirectory() {
    if (hadPrevious_) {
      setenv("CLUSTFIT_PLUGIN_DIR", previous_.c_str(), 1);
    } else {
      unsetenv("CLUSTFIT_PLUGIN_DIR");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // Libraries loaded from the folder stay mapped after their files are unlinked.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool hadPrevious_ = false;
  std::string previous_;
};

Plugin loadCatalogue() {
  Plugin plugin;
  std::string error;
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and need a
  // void function. On failure the caller gets a plug-in with a null handle.
  EXPECT_TRUE(loadPlugin("clustmsgen", &plugin, &error)) << error;
  return plugin;
}

TEST(PluginLoader, LoadsTheSameNameOnce) {
  const Plugin first = loadCatalogue();
  const Plugin second = loadCatalogue();
  ASSERT_NE(first.handle, nullptr);
  // dlopen also returns equal handles for one file opened twice, so this checks what callers see,
  // not how often the library was opened.
  EXPECT_EQ(first.handle, second.handle);
  EXPECT_EQ(first.path, second.path);
  EXPECT_EQ(fs::path(first.path).filename(), "libclustmsgen.so");
  EXPECT_NE(pluginSymbol(first, "clustmsgen"), nullptr);
  EXPECT_EQ(pluginSymbol(first, "noSuchExport"), nullptr);
  EXPECT_EQ(pluginSymbol(Plugin{}, "clustmsgen"), nullptr);
}

TEST(PluginLoader, PluginDirectoryComesFirstAndConcurrentLoadsShareOneHandle) {
  // Loaded before the variable is redirected, so the library is found in the usual folders and its
  // path can serve as the source of the copy.
  const Plugin catalogue = loadCatalogue();
  PluginDirectory directory;
  // The cache is keyed by name, so a name not used elsewhere in these tests forces a real search
  // and open.
  fs::copy_file(catalogue.path, directory.path() / "libcataloguecopy.so");

  constexpr int kThreads = 4;
  std::vector<Plugin> plugins(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value and the vector already has its final size, so each thread
    // writes only its own element.
    threads.emplace_back([&plugins, i] {
      std::string error;
      EXPECT_TRUE(loadPlugin("cataloguecopy", &plugins[i], &error)) << error;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The path proves that the folder from the variable was the one used, whichever thread did the
  // loading.
  EXPECT_EQ(fs::path(plugins[0].path), directory.path() / "libcataloguecopy.so");
  for (const Plugin& plugin : plugins) {
    EXPECT_NE(plugin.handle, nullptr);
    EXPECT_EQ(plugin.handle, plugins[0].handle);
  }
}

TEST(PluginLoader, MissingLibraryNamesTheFileAndTheFolders) {
  PluginDirectory directory;
  Plugin plugin;
  std::string error;
  EXPECT_FALSE(loadPlugin("nosuchplugin", &plugin, &error));
  // The output is written only on success, so the handle keeps its null default.
  EXPECT_EQ(plugin.handle, nullptr);
  EXPECT_NE(error.find("libnosuchplugin.so"), std::string::npos) << error;
  EXPECT_NE(error.find(directory.path().string()), std::string::npos) << error;
}

TEST(PluginLoader, InvalidNamesAreRefused) {
  // The empty name and the two with slashes are rejected before any folder is searched, so this
  // test needs no scratch folder.
  for (const char* name : {"", "../lib/clustmsgen", "a/b"}) {
    SCOPED_TRACE(name);
    Plugin plugin;
    std::string error;
    EXPECT_FALSE(loadPlugin(name, &plugin, &error));
    EXPECT_NE(error.find("invalid plug-in name"), std::string::npos) << error;
  }
}

TEST(PluginLoader, UnloadableLibraryGivesTheLoaderMessage) {
  PluginDirectory directory;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. The file passes the existence check and fails in dlopen.
  std::ofstream(directory.path() / "libbroken.so") << "not a shared library\n";
  Plugin plugin;
  std::string error;
  EXPECT_FALSE(loadPlugin("broken", &plugin, &error));
  EXPECT_NE(error.find("cannot load plug-in 'broken'"), std::string::npos) << error;
  // The platform loader's own message names the file.
  EXPECT_NE(error.find("libbroken.so:"), std::string::npos) << error;
}

TEST(PluginLoader, LibraryWithoutKernelHandOverIsRefused) {
  // Any shared library that is not a plug-in will do: the one that holds the C math library.
  Dl_info info{};
  // The pointer's type selects the double overload of cbrt.
  double (*mathFunction)(double) = &::cbrt;
  // Unlike most C calls, dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(mathFunction), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);

  PluginDirectory directory;
  fs::copy_file(info.dli_fname, directory.path() / "libforeign.so");
  Plugin plugin;
  std::string error;
  // The library opens normally, so the failure comes from the hand-over step, after both entry
  // lookups find nothing.
  EXPECT_FALSE(loadPlugin("foreign", &plugin, &error));
  EXPECT_NE(error.find("neither qvextver nor qvextent"), std::string::npos) << error;
}

}  // namespace
}  // namespace clustfit::kernel
