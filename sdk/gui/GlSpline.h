#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

#include <memory>

namespace Velkaron {
class Spline;

/// A smooth curve through all its points (the `Spline` of the SDK, drawn with 16 straight
/// pieces between two points), open or closed. The annotation's points are the spline's
/// control points and stay in step with it.
class VELKARON_GUI_EXPORT GlSpline : public GlPointBasedAnnotation {
public:
  GlSpline();
  ~GlSpline() override;

  std::string typeName() const override { return "GlSpline"; }

  bool closed() const;
  void setClosed(bool closed);

  /// The curve itself. Shared, so that a user of the curve (an algorithm sampling it) can hold
  /// it weakly and notice when the annotation is gone.
  std::shared_ptr<const Spline> spline() const { return m_spline; }

protected:
  std::vector<Eigen::Vector3d> outline() const override;
  bool closedOutline() const override { return closed(); }
  bool drawsDots() const override { return false; }

private:
  std::shared_ptr<Spline> m_spline;
};

}  // namespace Velkaron
