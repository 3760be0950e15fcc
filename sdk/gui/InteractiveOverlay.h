#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/InteractiveObject.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>

namespace Velkaron {

class GlTextOverlay;
class GlView;

/// A text overlay as a view holds it: kept to one corner of the view (the anchor point, the
/// values of GlTextOverlay::Anchor: 1 bottom left, 2 bottom right, 3 top right, 4 top left)
/// with margins in pixels, and tagged with named object properties that tell the host what
/// the overlay is for. The property kViewName marks the overlay that names its view
/// (viewName() reads it). No manipulator: an overlay takes no input. The overlay is owned.
class VELKARON_GUI_EXPORT InteractiveOverlay : public InteractiveObject {
public:
  static constexpr const char* kViewName = "View name";

  /// Throws std::invalid_argument for a null overlay or an anchor point outside 1..4.
  InteractiveOverlay(std::unique_ptr<GlTextOverlay> overlay, int anchorPoint, const Eigen::Vector2i& margins);
  ~InteractiveOverlay() override;

  GlTextOverlay& overlay() const;
  int anchorPoint() const;
  /// Errors as the constructor.
  void setAnchorPoint(int anchorPoint, const Eigen::Vector2i& margins);

  /// A property not set reads false.
  bool property(const std::string& name) const;
  void setProperty(const std::string& name, bool value);

  /// The text of the first overlay of `view` with kViewName set; empty without one.
  static std::string viewName(const GlView& view);

private:
  std::map<std::string, bool> m_properties;
};

}  // namespace Velkaron
