/*
 * Copies, clones and compares a 3D scanline layout by the values of its three counts.
 */
#include "us/geometry/ScanlineConfiguration3D.h"

namespace Velkaron::US {

ScanlineConfiguration3D::ScanlineConfiguration3D() = default;

// The parameters are built with this object by their in-class initialisers; only the values come
// from `other`. A new count must be added here and in operator==, or clones lose it.
ScanlineConfiguration3D::ScanlineConfiguration3D(const ScanlineConfiguration3D& other) : DataComponent(other) {
  numSamples = other.numSamples.value();
  numBeamsLateral = other.numBeamsLateral.value();
  numBeamsElevational = other.numBeamsElevational.value();
}

std::unique_ptr<DataComponent> ScanlineConfiguration3D::clone() const {
  return std::make_unique<ScanlineConfiguration3D>(*this);
}

bool ScanlineConfiguration3D::equals(const DataComponent& other) const {
  const auto* same = dynamic_cast<const ScanlineConfiguration3D*>(&other);
  return same && *this == *same;
}

bool ScanlineConfiguration3D::operator==(const ScanlineConfiguration3D& other) const {
  return numSamples.value() == other.numSamples.value() && numBeamsLateral.value() == other.numBeamsLateral.value() &&
         numBeamsElevational.value() == other.numBeamsElevational.value();
}

}  // namespace Velkaron::US
