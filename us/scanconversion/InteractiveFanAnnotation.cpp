/*
 * Rejects a null geometry before the base class receives it, so the constructor body can
 * dereference the pointer when it builds the manipulator on the geometry that was passed in.
 */
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include <stdexcept>

namespace Velkaron::US {

namespace {

GlFanGeometry* checked(GlFanGeometry* geometry) {
  if (!geometry)
    throw std::invalid_argument("InteractiveFanAnnotation: no fan geometry given");
  return geometry;
}

}  // namespace

InteractiveFanAnnotation::InteractiveFanAnnotation(GlFanGeometry* geometry)
  : Interactive<GlFanGeometry, FanAnnotationManipulator>(checked(geometry), nullptr, true) {
  setTypedManipulator(std::make_unique<FanAnnotationManipulator>(*geometry));
}

InteractiveFanAnnotation::~InteractiveFanAnnotation() = default;

}  // namespace Velkaron::US
