#pragma once

#include "sdk/gui/Interactive.h"
#include "us/UsExport.h"
#include "us/scanconversion/FanAnnotationManipulator.h"
#include "us/scanconversion/GlFanGeometry.h"

namespace Velkaron::US {

/// An editable fan: owns a GlFanGeometry and the FanAnnotationManipulator made for it. Panels
/// add it to a 2D view and listen to its manipulator; deleting it deletes the manipulator
/// (which hides the control points again), then the geometry.
class VELKARON_US_EXPORT InteractiveFanAnnotation : public Interactive<GlFanGeometry, FanAnnotationManipulator> {
public:
  /// Takes ownership of `geometry`; throws std::invalid_argument for null.
  explicit InteractiveFanAnnotation(GlFanGeometry* geometry);
  ~InteractiveFanAnnotation() override;
};

}  // namespace Velkaron::US
