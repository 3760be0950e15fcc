#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

namespace Velkaron {

/// The open line through all its points, each marked.
class VELKARON_GUI_EXPORT GlPolyLine : public GlPointBasedAnnotation {
public:
  std::string typeName() const override { return "GlPolyLine"; }
};

}  // namespace Velkaron
