#pragma once

#include "sdk/lib/LibExport.h"

#include <string>
#include <vector>

namespace Velkaron {

/// Records that a plug-in library is loaded. A plug-in library holds one of these as a
/// static object: constructed when the library is loaded, destroyed when it is unloaded.
class VELKARON_LIB_EXPORT PluginAutoRegistrationGuard {
public:
  /// `pluginId` returns the plug-in's id; it is called once, here. Null is ignored.
  explicit PluginAutoRegistrationGuard(const char* (*pluginId)());
  ~PluginAutoRegistrationGuard();
  PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
  PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

  /// Ids of the plug-in libraries currently loaded, in load order.
  static std::vector<std::string> loadedPluginIds();

private:
  std::string m_id;  // a copy: the library's own string goes away with the library
  bool m_registered = false;
};

}  // namespace Velkaron
