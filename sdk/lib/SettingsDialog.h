#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {

/// The schema of the application's settings dialog. Plug-ins add their pages here; the
/// dialog widget of the GUI builds one page per sub-block of the schema, titled with the
/// block's "label" attribute, and stores each page under the block's name in the global
/// settings. Called while plug-ins load (one thread), so no lock guards the schema.
class VELKARON_LIB_EXPORT SettingsDialog {
public:
  SettingsDialog() = delete;

  /// Appends `block` as a page (a sub-block of the schema). A null block is ignored.
  static void addCustomSettings(std::unique_ptr<Properties> block);

  /// The pages added so far, in order.
  static Properties m_customSettingsSchema;
};

}  // namespace Velkaron
