#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"

namespace Velkaron {

/// A line segment between its first two points, with both ends marked.
class GlLine : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlLine"; }

protected:
  std::vector<Eigen::Vector3d> outline() const override;
};

}  // namespace Velkaron
