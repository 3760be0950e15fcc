#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"

namespace Velkaron {

/// The open line through all its points, each marked.
class GlPolyLine : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlPolyLine"; }
};

}  // namespace Velkaron
