/*
 * Holds the one settings schema and appends each non-null block to it.
 */
#include "sdk/lib/SettingsDialog.h"

namespace Velkaron {

Properties SettingsDialog::m_customSettingsSchema("CustomSettings");

void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> block) {
  if (block)
    m_customSettingsSchema.addSubProperties(std::move(block));
}

}  // namespace Velkaron
