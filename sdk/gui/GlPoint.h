#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

#include <string>

namespace Velkaron {

/// A point marker: its first point drawn as a dot. A point may carry a name (what it stands
/// for) and a label (the text written beside the dot; none when empty).
class VELKARON_GUI_EXPORT GlPoint : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlPoint"; }

  const std::string& name() const { return m_name; }
  void setName(const std::string& name) { m_name = name; }
  const std::string& label() const { return m_label; }
  void setLabel(const std::string& label);

  /// Writes the label beside the dot.
  void drawOnImage(QImage& image, const GlView& view) const override;

protected:
  std::vector<Eigen::Vector3d> outline() const override;
  bool dotsAreTheShape() const override { return true; }

private:
  std::string m_name;
  std::string m_label;
};

}  // namespace Velkaron
