/*
 * Opens shared libraries with dlopen, turns each into a plug-in object through its two exported
 * functions and keeps both. loadFolder picks the candidates and hands them one at a time to
 * loadLibrary, which adds to m_plugins and m_libraries only after init() has succeeded; failures
 * are recorded through fail. m_plugins owns its objects through raw pointers and their code lives
 * in the libraries, so unloadAll has to delete them while the handles are still open.
 */
#include "sdk/lib/PluginLoader.h"

#include "sdk/core/Log.h"
#include "sdk/lib/PluginBase.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Velkaron {

namespace {

const char* const category = "PluginLoader";

// dlerror clears its message when it hands it out, so it is called once and the text is copied.
std::string dlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

/// An open library handle, closed when destroyed.
struct PluginLoader::Library {
  explicit Library(void* h) : handle(h) {}
  ~Library() {
    if (handle)
      dlclose(handle);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* handle;
};

PluginLoader::PluginLoader() = default;

// The member destructors alone would close the libraries but never delete the plug-in objects,
// which are held by raw pointer.
PluginLoader::~PluginLoader() {
  unloadAll();
}

std::string PluginLoader::defaultPluginFolder() {
  if (const char* env = std::getenv("VELKARON_PLUGIN_DIR"); env && *env)
    return env;
  // For /opt/app/bin/viewer this gives /opt/app/plugins. If the link cannot be read, the result is
  // "plugins", relative to the working directory.
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return "plugins";
  return (executable.parent_path() / ".." / "plugins").lexically_normal().string();
}

void PluginLoader::fail(std::string message) {
  Log::error(category, message);
  m_errors.push_back(std::move(message));
}

int PluginLoader::loadFolder(const std::string& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fail("Plug-in folder not found: " + folder);
    return 0;
  }
  std::vector<fs::path> libraries;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // Only the last suffix counts: "libfoo.so" is taken, "libfoo.so.1" has the extension ".1" and
    // is not. Subfolders are not searched.
    if (entry.path().extension() == ".so" && !entry.is_directory())
      libraries.push_back(entry.path());
  }
  if (error) {
    fail("Cannot read plug-in folder " + folder + ": " + error.message());
    return 0;
  }
  // A directory is listed in no particular order; sorting makes the load order repeatable.
  std::sort(libraries.begin(), libraries.end());
  int loaded = 0;
  for (const auto& path : libraries)
    loaded += loadLibrary(path.string()) ? 1 : 0;
  return loaded;
}

bool PluginLoader::loadLibrary(const std::string& path) {
  // Drops any older error, so that the text reported below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded later.
  auto library = std::make_unique<Library>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library->handle) {
    fail("Cannot load plug-in library " + path + ": " + dlErrorText());
    return false;
  }
  auto pluginId = reinterpret_cast<VelkaronPluginIdFunction>(dlsym(library->handle, "velkaronPluginId"));
  auto createPlugin = reinterpret_cast<VelkaronCreatePluginFunction>(dlsym(library->handle, "velkaronCreatePlugin"));
  if (!pluginId || !createPlugin) {
    fail("Not a plug-in library (no " + std::string(!pluginId ? "velkaronPluginId" : "velkaronCreatePlugin") +
         "): " + path);
    return false;
  }
  const char* idText = pluginId();
  const std::string id = idText ? idText : "";
  if (id.empty()) {
    fail("Plug-in library without an id: " + path);
    return false;
  }
  auto same = [&id](const LoadedPlugin& p) { return p.id == id; };
  if (auto it = std::find_if(m_plugins.begin(), m_plugins.end(), same); it != m_plugins.end()) {
    fail("Plug-in " + id + " is already loaded from " + it->path + "; skipping " + path);
    return false;
  }

  std::unique_ptr<PluginBase> plugin;
  try {
    plugin.reset(createPlugin());
    if (!plugin) {
      fail("Plug-in " + id + " (" + path + ") could not be created");
      return false;
    }
    if (const int code = plugin->init(); code != 0) {
      fail("Plug-in " + id + " (" + path + ") failed to initialise (code " + std::to_string(code) + ")");
      return false;
    }
  } catch (const std::exception& e) {
    fail("Plug-in " + id + " (" + path + ") failed to initialise: " + e.what());
    return false;
  } catch (...) {
    fail("Plug-in " + id + " (" + path + ") failed to initialise: unknown exception");
    return false;
  }
  // Declared after `library`, so on every early return above the plug-in object goes
  // before its library is closed.
  m_plugins.push_back({id, path, plugin.release()});
  m_libraries.push_back(std::move(library));
  Log::info(category, "Loaded plug-in " + id + " from " + path);
  return true;
}

// Elements are popped one by one because a vector does not promise the order in which it destroys
// its elements.
void PluginLoader::unloadAll() {
  while (!m_plugins.empty()) {
    delete m_plugins.back().plugin;
    m_plugins.pop_back();
  }
  while (!m_libraries.empty())
    m_libraries.pop_back();
}

}  // namespace Velkaron
