#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"

namespace Velkaron {

/// A point marker: its first point drawn as a dot.
class GlPoint : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlPoint"; }

protected:
  std::vector<Eigen::Vector3d> outline() const override;
  bool dotsAreTheShape() const override { return true; }
};

}  // namespace Velkaron
