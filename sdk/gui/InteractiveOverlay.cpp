/*
 * Holds a text overlay at a corner of a view and tags it with named flags. The constructor passes
 * the overlay to the base class, which owns it from then on, and then sets the anchor through the
 * same check as later changes.
 */
#include "sdk/gui/InteractiveOverlay.h"

#include "sdk/gui/GlTextOverlay.h"
#include "sdk/gui/GlView.h"

#include <stdexcept>

namespace Velkaron {

namespace {

GlTextOverlay::Anchor checkedOverlayAnchor(int anchorPoint) {
  // The range test relies on the anchors being numbered consecutively: 0 and 5 throw.
  if (anchorPoint < GlTextOverlay::BottomLeft || anchorPoint > GlTextOverlay::TopLeft)
    throw std::invalid_argument("InteractiveOverlay: anchor point " + std::to_string(anchorPoint) +
                                " is none of 1 (bottom left) to 4 (top left)");
  return static_cast<GlTextOverlay::Anchor>(anchorPoint);
}

GlTextOverlay* checkedOverlay(std::unique_ptr<GlTextOverlay> overlay) {
  if (!overlay)
    throw std::invalid_argument("InteractiveOverlay: no overlay given");
  return overlay.release();
}

}  // namespace

InteractiveOverlay::InteractiveOverlay(std::unique_ptr<GlTextOverlay> overlay, int anchorPoint,
                                       const Eigen::Vector2i& margins)
  : InteractiveObject(checkedOverlay(std::move(overlay)), nullptr, true) {
  // If this throws, the base class is already constructed, so its destructor deletes the overlay.
  setAnchorPoint(anchorPoint, margins);
}

InteractiveOverlay::~InteractiveOverlay() = default;

// The cast holds because the constructor accepts nothing but a GlTextOverlay.
GlTextOverlay& InteractiveOverlay::overlay() const { return *static_cast<GlTextOverlay*>(object()); }

int InteractiveOverlay::anchorPoint() const { return overlay().anchor(); }

void InteractiveOverlay::setAnchorPoint(int anchorPoint, const Eigen::Vector2i& margins) {
  overlay().setAnchor(checkedOverlayAnchor(anchorPoint), margins);
}

bool InteractiveOverlay::property(const std::string& name) const {
  const auto found = m_properties.find(name);
  // A property set to false reads the same as one never set.
  return found != m_properties.end() && found->second;
}

void InteractiveOverlay::setProperty(const std::string& name, bool value) { m_properties[name] = value; }

std::string InteractiveOverlay::viewName(const GlView& view) {
  for (const InteractiveObject* interactive : view.interactiveObjects())
    if (const auto* overlay = dynamic_cast<const InteractiveOverlay*>(interactive))
      if (overlay->property(kViewName))
        return overlay->overlay().text();
  return {};
}

}  // namespace Velkaron
