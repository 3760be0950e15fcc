#pragma once

#include "sdk/gui/GlObject.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron {

/// A GlObject drawn in one colour with a line width: outlines, markers, measurements.
/// The colour is RGBA, each 0..1; opaque white and width 1 until set.
class VELKARON_GUI_EXPORT GlAnnotation : public GlObject {
public:
  GlAnnotation();
  ~GlAnnotation() override;

  const Eigen::Vector4d& color() const { return m_color; }
  void setColor(const Eigen::Vector4d& rgba);
  /// Sets red, green and blue; alpha stays.
  void setColor(const Eigen::Vector3d& rgb);
  double alpha() const { return m_color[3]; }
  void setAlpha(double alpha);

  /// What the annotation is for ("Transducer Spline"): panels find their annotations by it.
  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  double lineWidth() const { return m_lineWidth; }
  void setLineWidth(double width);

  /// The view the annotation was last drawn or handled in (not owned; may be null).
  const GlView* view() const { return m_view; }
  void setView(const GlView* view) { m_view = view; }

  std::string typeName() const override;

private:
  Eigen::Vector4d m_color{1.0, 1.0, 1.0, 1.0};
  std::string m_name;
  double m_lineWidth = 1.0;
  const GlView* m_view = nullptr;
};

}  // namespace Velkaron
