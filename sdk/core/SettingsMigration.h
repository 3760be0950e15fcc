#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Properties.h"

#include <string>

class QVariant;

namespace Velkaron {

/// Carries settings from older stores into the global settings, once per settings name.
/// The version reached is kept in the global settings (block "SettingsMigration").
class VELKARON_CORE_EXPORT SettingsMigration {
public:
  SettingsMigration() = delete;

  /// The migration version recorded for `name`; 0 when it was never migrated.
  static int version(const std::string& name);

  /// Copies each parameter of `schema` found as "<qtGroup>/<parameter>" in the application's
  /// default QSettings into the global block `name`, converted to the schema parameter's
  /// type (values that do not convert are skipped with a warning), and records version 1.
  /// Returns true when at least one value was carried over.
  static bool migrateQt(const std::string& qtGroup, const std::string& name, const Properties& schema);

  /// The value of `key` ("Ultrasound/maskZeroPixels") in the application's default QSettings,
  /// invalid when it has none, for a migration that combines old values itself. Only reads:
  /// the programs write no QSettings (their settings are the global ones).
  static QVariant qtValue(const std::string& key);
};

}  // namespace Velkaron
