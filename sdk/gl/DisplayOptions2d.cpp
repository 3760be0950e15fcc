/*
 * Registers the 2D display settings as a data component at load time, and copies them to and from
 * stored properties.
 */
#include "sdk/gl/DisplayOptions2d.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Velkaron {

namespace {

// Stored display options come back with any file the GL library is loaded for.
const bool displayOptions2dRegistered =
    DataComponentFactory::instance().registerComponent<DisplayOptions2d>("DisplayOptions2d");

}  // namespace

DisplayOptions2d::DisplayOptions2d() { (void)displayOptions2dRegistered; }

DisplayOptions2d::~DisplayOptions2d() = default;

// The copy holds the same colour map pointer, not a second image, so that image has to outlive
// both objects.
std::unique_ptr<DataComponent> DisplayOptions2d::clone() const { return std::make_unique<DisplayOptions2d>(*this); }

void DisplayOptions2d::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("window", m_window);
  p->getParam("level", m_level);
  p->getParam("invert", m_invert);
  p->getParam("gamma", m_gamma);
  p->getParam("alpha", m_alpha);
  p->getParam("maskRenderingMode", m_maskRenderingMode);
}

// The keys must match those configure reads, and renaming one here alone would keep its stored
// value from coming back.
void DisplayOptions2d::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("window", m_window);
  p->setParam("level", m_level);
  p->setParam("invert", m_invert);
  p->setParam("gamma", m_gamma);
  p->setParam("alpha", m_alpha);
  p->setParam("maskRenderingMode", m_maskRenderingMode);
}

}  // namespace Velkaron
