/*
 * Copies and compares the beam geometry of a 3D volume, and computes the apex offset of its convex
 * arrangement. The copy constructor, clone() and assign() share copyValues(), while equals()
 * narrows the type before handing over to operator==.
 */
#include "us/geometry/FrameGeometry3D.h"

#include <cmath>
#include <numbers>

namespace Velkaron::US {

FrameGeometry3D::FrameGeometry3D() = default;

FrameGeometry3D::FrameGeometry3D(const FrameGeometry3D& other) : DataComponent(other) { copyValues(other); }

void FrameGeometry3D::copyValues(const FrameGeometry3D& other) {
  // Only the values are taken over: each parameter was built with this object as its owner and has
  // to keep it.
  beamStartDepth = other.beamStartDepth.value();
  beamEndDepth = other.beamEndDepth.value();
  scanlineDimensions.assignFrom(other.scanlineDimensions);
  convex.assignFrom(other.convex);
}

std::unique_ptr<DataComponent> FrameGeometry3D::clone() const { return std::make_unique<FrameGeometry3D>(*this); }

void FrameGeometry3D::assign(const DataComponent& other) {
  // Another component type, or the object itself, leaves everything unchanged.
  if (const auto* same = dynamic_cast<const FrameGeometry3D*>(&other); same && same != this)
    copyValues(*same);
}

bool FrameGeometry3D::equals(const DataComponent& other) const {
  const auto* same = dynamic_cast<const FrameGeometry3D*>(&other);
  return same && *this == *same;
}

namespace {
template <typename T>
bool optionalPartsEqual(const SubProperty<T>& a, const SubProperty<T>& b) {
  // An absent part never equals a present one; two absent parts are equal and are not
  // dereferenced.
  if (a.has_value() != b.has_value())
    return false;
  return !a.has_value() || *a == *b;
}
}  // namespace

bool FrameGeometry3D::operator==(const FrameGeometry3D& other) const {
  return beamStartDepth.value() == other.beamStartDepth.value() && beamEndDepth.value() == other.beamEndDepth.value() &&
         optionalPartsEqual(scanlineDimensions, other.scanlineDimensions) && optionalPartsEqual(convex, other.convex);
}

double FrameGeometry3D::apexOffset(double beamStartDepth, double steeringLateralMinDegrees, double zAxialMin) {
  // A start depth of 50, -35 degrees and a zAxialMin of 10 give 40.96 - 10 = 30.96 mm.
  return beamStartDepth * std::cos(steeringLateralMinDegrees * std::numbers::pi / 180.0) - zAxialMin;
}

}  // namespace Velkaron::US
