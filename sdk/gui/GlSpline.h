#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"

namespace Velkaron {

/// A smooth curve through all its points (Catmull-Rom, 16 segments between two points),
/// open or closed.
class GlSpline : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlSpline"; }

  bool closed() const { return m_closed; }
  void setClosed(bool closed);

protected:
  std::vector<Eigen::Vector3d> outline() const override;
  bool closedOutline() const override { return m_closed; }
  bool drawsDots() const override { return false; }

private:
  bool m_closed = false;
};

}  // namespace Velkaron
