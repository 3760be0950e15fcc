/*
 * Copies and compares the angular parameters of a 3D volume. Copying, moving and clone() all go
 * through copyValues(), and operator== covers the same six parameters, so a new parameter has to
 * be added in both places or it is lost in copies or ignored in comparisons.
 */
#include "us/geometry/FrameGeometryConvex3D.h"

namespace Velkaron::US {

FrameGeometryConvex3D::FrameGeometryConvex3D() = default;

// The parameters are first built by their default initialisers with this object as owner; after
// that only their values are replaced.
FrameGeometryConvex3D::FrameGeometryConvex3D(const FrameGeometryConvex3D& other) : DataComponent(other) {
  copyValues(other);
}

// Parameters are registered with their owner, so a move copies the values as well.
FrameGeometryConvex3D::FrameGeometryConvex3D(FrameGeometryConvex3D&& other) : DataComponent(other) {
  copyValues(other);
}

void FrameGeometryConvex3D::copyValues(const FrameGeometryConvex3D& other) {
  steeringLateralMin = other.steeringLateralMin.value();
  steeringLateralSpan = other.steeringLateralSpan.value();
  steeringElevationalMin = other.steeringElevationalMin.value();
  steeringElevationalSpan = other.steeringElevationalSpan.value();
  zAxialMin = other.zAxialMin.value();
  pyramidMode = other.pyramidMode.value();
}

std::unique_ptr<DataComponent> FrameGeometryConvex3D::clone() const {
  return std::make_unique<FrameGeometryConvex3D>(*this);
}

bool FrameGeometryConvex3D::equals(const DataComponent& other) const {
  // The pointer cast yields null for another component type, which then counts as unequal instead
  // of throwing.
  const auto* same = dynamic_cast<const FrameGeometryConvex3D*>(&other);
  return same && *this == *same;
}

bool FrameGeometryConvex3D::operator==(const FrameGeometryConvex3D& other) const {
  return steeringLateralMin.value() == other.steeringLateralMin.value() &&
         steeringLateralSpan.value() == other.steeringLateralSpan.value() &&
         steeringElevationalMin.value() == other.steeringElevationalMin.value() &&
         steeringElevationalSpan.value() == other.steeringElevationalSpan.value() &&
         zAxialMin.value() == other.zAxialMin.value() && pyramidMode.value() == other.pyramidMode.value();
}

}  // namespace Velkaron::US
