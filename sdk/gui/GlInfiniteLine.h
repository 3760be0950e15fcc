#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

namespace Velkaron {

/// The line through its first two points, drawn far past both (10 m each way).
class VELKARON_GUI_EXPORT GlInfiniteLine : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlInfiniteLine"; }

protected:
  std::vector<Eigen::Vector3d> outline() const override;
  bool drawsDots() const override { return false; }
};

}  // namespace Velkaron
