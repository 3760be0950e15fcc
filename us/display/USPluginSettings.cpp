/*
 * Ties the plug-in's preferences to the global settings, loading on construction and storing on
 * destruction.
 */
#include "us/display/USPluginSettings.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"

namespace Velkaron::US {

USPluginSettings::USPluginSettings() {
  sweep3dRenderMode.setLabel("Sweep Render Mode in 3D View");
  sweep3dRenderMode.setKind(ParameterBase::KindEnumeration);
  // The entries follow the order of the RenderMode3d values; a new mode must be added at the
  // matching position.
  sweep3dRenderMode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
  mprLinkMode.setLabel("Sweep MPR Link Mode");
  mprLinkMode.setKind(ParameterBase::KindEnumeration);
  mprLinkMode.setAttribute("values", "US Sweep-Centered, Anatomical Plane-Centered");
  enableScanlineScrolling.setLabel("Enable Scan-line Scrolling");
  rulerOnRightSide.setLabel("Draw ruler on Right Side");
  GlobalSettings::load(settingsName(), *this);
}

USPluginSettings::~USPluginSettings() {
  GlobalSettings::store(settingsName(), *this);
}

std::string USPluginSettings::settingsName() {
  return GlobalSettings::settingsName<USPluginSettings>();
}

void USPluginSettings::configuration(Properties* p) const {
  if (!p)
    return;
  // The base class writes first, so the attributes set afterwards are the ones that remain.
  Configurable::configuration(p);
  p->setAttributes({{"label", "Ultrasound"}});
}

}  // namespace Velkaron::US
