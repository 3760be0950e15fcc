#pragma once

#include "sdk/lib/LibExport.h"

#include <string>
#include <vector>

namespace Velkaron {

class ApplicationController;

/// Base of every plug-in object. A plug-in library exports, with C linkage,
///   const char* velkaronPluginId();            // the plug-in's id, static storage
///   Velkaron::PluginBase* velkaronCreatePlugin();  // a new plug-in object, owned by the host
/// The host creates the object, calls init() once and destroys it before unloading the library.
class VELKARON_LIB_EXPORT PluginBase {
public:
  PluginBase() = default;
  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;
  virtual ~PluginBase();

  virtual std::string author() const = 0;
  virtual std::string description() const = 0;
  /// Ids of the plug-ins this one builds on.
  virtual std::vector<std::string> dependencies() const = 0;
  /// Brings the plug-in up (registries, settings, resources); 0 on success.
  virtual int init() = 0;
  /// Called by a host with a main window; a plug-in without window integration ignores it.
  virtual void setApplicationController(ApplicationController& controller);
};

}  // namespace Velkaron

/// Names and signatures of the entry points a plug-in library exports.
extern "C" {
using VelkaronPluginIdFunction = const char* (*)();
using VelkaronCreatePluginFunction = Velkaron::PluginBase* (*)();
}
