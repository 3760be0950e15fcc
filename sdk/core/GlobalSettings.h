#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Properties.h"

#include <optional>
#include <string>
#include <typeinfo>

namespace Velkaron {

class Configurable;

/// The user's settings across sessions: named Properties blocks kept in one XML file.
///
/// The file is read on first use and written only when a block really changes: storing the
/// values a block already holds writes nothing. Processes share the file: a save locks the
/// file's folder, re-reads the file and writes back only the entries this process changed
/// (atomically), so two programs saving at once never lose each other's settings. All
/// functions are thread-safe. A file that cannot be read logs one warning and the settings
/// start empty; it is kept as "<file>.bad" before the first new file is written over it. A
/// file that cannot be written (a read-only configuration folder) logs one warning and the
/// changes last for the run.
class VELKARON_CORE_EXPORT GlobalSettings {
public:
  GlobalSettings() = delete;

  /// The name a settings class is stored under: its demangled qualified name
  /// ("Velkaron::US::USPluginSettings"), or the raw type name when demangling fails.
  template <typename T>
  static std::string settingsName() {
    return demangledName(typeid(T).name());
  }
  /// Demangles a type name; returns it unchanged when it is not a mangled name.
  static std::string demangledName(const char* mangled);

  /// Configures `target` from the block `name`; values missing from it keep their current value.
  /// A block its configure() refuses (a block given twice in the settings file) is logged as an
  /// error, not thrown: settings are loaded from constructors.
  static void load(const std::string& name, Configurable& target);
  /// Writes every registered parameter of `source` into the block `name` (other entries of
  /// that block stay) and saves the change. Never throws: a failed save is logged.
  static void store(const std::string& name, const Configurable& source);

  /// A copy of the block `name`, or nullopt when there is none.
  static std::optional<Properties> block(const std::string& name);
  /// Replaces (or adds) the block named `block.name()` and saves the change. Never throws.
  static void setBlock(const Properties& block);

  /// The settings file: $VELKARON_SETTINGS_FILE, else $XDG_CONFIG_HOME/Velkaron/settings.xml,
  /// else ~/.config/Velkaron/settings.xml; setFilePath overrides all of them.
  static std::string filePath();
  /// Uses `path` from now on (empty: back to the rules above); drops what was read before.
  static void setFilePath(std::string path);
};

}  // namespace Velkaron
