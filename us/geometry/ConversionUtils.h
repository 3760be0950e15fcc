#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class Properties;
}

namespace Velkaron::US {

/// The stored form of a frame geometry: a block with one child block named after the
/// kind ("FrameGeometryLinear", "FrameGeometrySector", "FrameGeometryConvex",
/// "FrameGeometryConvexSteered", "FrameGeometryCircular") holding the geometry's keys;
/// and the flat legacy metadata (recognised by an int "geometry") that older files carry.
namespace ConversionUtils {

/// Adds the child block of the geometry's kind to `properties` and fills it; a geometry
/// of none of the five kinds writes nothing.
VELKARON_US_EXPORT void writeToProperties(const FrameGeometry& geometry, Properties* properties);

/// The geometry of the first known child block (in the order of the kinds above), or
/// null when there is none. Missing keys keep the kind's defaults; without
/// "coordinateSystem" the geometry is in image coordinates.
VELKARON_US_EXPORT std::unique_ptr<FrameGeometry> createFromProperties(const Properties* properties);

/// A geometry in image coordinates built from legacy metadata, or null when the set is
/// null, "geometry" is not 0 (linear), 1 (sector) or 2 (convex), or the values describe
/// no sector (see the implementation). The descriptors stay invalid.
VELKARON_US_EXPORT std::unique_ptr<FrameGeometry> createFromLegacyMetadataProperties(const Properties* properties);

/// Constructs the kind in image coordinates and configures it from `block`.
template <typename Kind>
std::unique_ptr<Kind> createFrameGeometryAndConfigure(const Properties* block) {
  auto geometry = std::make_unique<Kind>(CoordinateSystem::Image);
  geometry->configure(block);
  return geometry;
}

/// Legacy builder of convex and sector fans (instantiated for FrameGeometryConvex and
/// FrameGeometrySector): radii from "convexRadius" and the depth, half of the full
/// "angle" as opening, the fan centred vertically on the image; `topArcSags` says
/// whether the top arc bulges into the fan (convex data) or not (sector data).
template <typename Kind>
VELKARON_US_EXPORT std::unique_ptr<Kind> assignConvexParamsFromLegacyMetadataProperties(const Properties* properties,
                                                                                        double depth, bool topArcSags);

}  // namespace ConversionUtils
}  // namespace Velkaron::US
