#pragma once

#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class PluginBase;

/// Loads plug-in libraries and keeps their plug-in objects alive.
///
/// For each library: dlopen, look up `velkaronPluginId` and `velkaronCreatePlugin` (C
/// linkage), create the plug-in and call init(). A library that cannot be opened, lacks an
/// entry point, repeats an id already loaded, or whose plug-in cannot be created or
/// initialised is unloaded again and reported (log level 4, category "PluginLoader", and
/// errors()); loading goes on with the next library.
///
/// Unloading (unloadAll or the destructor) destroys the plug-ins in reverse load order,
/// and only then closes the libraries, again in reverse order.
class VELKARON_LIB_EXPORT PluginLoader {
public:
  /// One loaded plug-in.
  struct LoadedPlugin {
    std::string id;
    std::string path;
    PluginBase* plugin = nullptr;
  };

  PluginLoader();
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  /// $VELKARON_PLUGIN_DIR when set and not empty, else the folder "../plugins" next to the
  /// running executable.
  static std::string defaultPluginFolder();

  /// Loads every shared library (*.so) in `folder`, in file-name order. Returns the number
  /// of plug-ins loaded.
  int loadFolder(const std::string& folder);
  /// Loads one library; false (and an entry in errors()) when it fails.
  bool loadLibrary(const std::string& path);
  void unloadAll();

  const std::vector<LoadedPlugin>& plugins() const { return m_plugins; }
  /// One line per failure since construction, in order.
  const std::vector<std::string>& errors() const { return m_errors; }

private:
  struct Library;
  void fail(std::string message);

  std::vector<LoadedPlugin> m_plugins;
  std::vector<std::unique_ptr<Library>> m_libraries;
  std::vector<std::string> m_errors;
};

}  // namespace Velkaron
