#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

namespace Velkaron {

/// A line segment between its first two points, with both ends marked.
class VELKARON_GUI_EXPORT GlLine : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlLine"; }

protected:
  std::vector<Eigen::Vector3d> outline() const override;
};

}  // namespace Velkaron
