#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron::US {

/// The plug-in's user preferences that apply across workspaces; the page "Ultrasound" of the
/// settings dialog. Each object is a short-lived view of the global settings: the constructor
/// loads the stored values, the destructor stores them back (the last one destroyed wins).
class VELKARON_US_EXPORT USPluginSettings : public Configurable {
public:
  USPluginSettings();
  ~USPluginSettings() override;

  /// The key of the block in the global settings and in the settings-dialog schema.
  static std::string settingsName();

  /// Writes the four parameters, then makes ("label", "Ultrasound") the block's only
  /// attribute. Null: nothing.
  void configuration(Properties* p) const override;

  /// 0 Simple, 1 Mask Zero Pixels, 2 Transfer Function.
  Parameter<SweepDisplayOptions::RenderMode3d> sweep3dRenderMode{"sweep3dRenderMode",
                                                                 SweepDisplayOptions::RenderMode3d::Original,
                                                                 this};
  /// 0 US Sweep-Centered, 1 Anatomical Plane-Centered.
  Parameter<int> mprLinkMode{"mprLinkMode", 0, this};
  Parameter<bool> enableScanlineScrolling{"enableScanlineScrolling", true, this};
  Parameter<bool> rulerOnRightSide{"rulerOnRightSide", false, this};
};

}  // namespace Velkaron::US
