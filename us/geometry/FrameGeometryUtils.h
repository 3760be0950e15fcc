#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Velkaron {
class Properties;
}

namespace Velkaron::US {

class FrameGeometryLinear;
class FrameGeometryConvex;
class FrameGeometrySector;
class FrameGeometryCircular;

/// Stateless helpers on frame geometries: converting between kinds, starting values and
/// whole-image geometries for an image, rescaling, factories, the apex, and geometries
/// from the oldest stored geometry blocks. W and H below are the width and height in
/// pixels of the descriptor passed in.
namespace FrameGeometryUtils {

/// Gives `target` parameters derived from `source` (of any kind), then the source's offset,
/// indicator position, top-down flag and frame descriptor. Numbers are copied as they are:
/// both geometries should use the same coordinate system.
VELKARON_US_EXPORT void initialize(FrameGeometry& target, const FrameGeometry& source);

/// Sets the descriptor and gives the geometry default parameters of its kind fitted to the
/// image; a steered convex geometry keeps its parameters.
VELKARON_US_EXPORT void initialize(FrameGeometry& geometry, const ImageDescriptor& desc);
// Default parameters fitted to the image, worked out in pixels (a geometry in millimetres
// gets the same fan converted with `desc`). Only the linear form sets the descriptor.
VELKARON_US_EXPORT void initialize(FrameGeometryLinear& geometry, const ImageDescriptor& desc);
VELKARON_US_EXPORT void initialize(FrameGeometryConvex& geometry, const ImageDescriptor& desc);
VELKARON_US_EXPORT void initialize(FrameGeometrySector& geometry, const ImageDescriptor& desc);
VELKARON_US_EXPORT void initialize(FrameGeometryCircular& geometry, const ImageDescriptor& desc);

/// A linear geometry in pixels covering the whole image.
VELKARON_US_EXPORT std::unique_ptr<FrameGeometryLinear> entireImage(const ImageDescriptor& desc);
// Make the geometry cover the whole image, kept in its own coordinate system. The convex
// and sector forms take the long radius as heightFactor * H (a factor below 1 is taken as
// 1); an image at least 2 * heightFactor * H wide has no such fan: they log and leave the
// geometry unchanged.
VELKARON_US_EXPORT void entireImage(FrameGeometryLinear& geometry, const ImageDescriptor& desc);
VELKARON_US_EXPORT void entireImage(FrameGeometryConvex& geometry, const ImageDescriptor& desc, double heightFactor);
VELKARON_US_EXPORT void entireImage(FrameGeometrySector& geometry, const ImageDescriptor& desc, double heightFactor);
VELKARON_US_EXPORT void entireImage(FrameGeometryCircular& geometry, const ImageDescriptor& desc);
/// By kind, convex and sector with height factor 1.2; a steered convex geometry is left as it is.
VELKARON_US_EXPORT void entireImage(FrameGeometry& geometry, const ImageDescriptor& desc);

/// Adapts the geometry to its image resampled by `scale` per axis (n old pixels become
/// n / scale new ones): offset and lengths divided, opening angles corrected for unequal
/// factors. A factor that is zero or not finite is refused with a log line.
VELKARON_US_EXPORT void scaleLengthParameters(FrameGeometry& geometry, const Eigen::Vector2d& scale);

VELKARON_US_EXPORT std::unique_ptr<FrameGeometryLinear> createLinear(CoordinateSystem coordinateSystem,
                                                                     const ImageDescriptor& desc,
                                                                     const Eigen::Vector2d& offset, double width, double depth,
                                                                     double steeringAngle, bool topDown);
VELKARON_US_EXPORT std::unique_ptr<FrameGeometrySector> createSector(CoordinateSystem coordinateSystem,
                                                                     const ImageDescriptor& desc,
                                                                     const Eigen::Vector2d& offset, double openingAngle,
                                                                     double shortRadius, double longRadius, double bottomCurvature,
                                                                     bool topDown);
VELKARON_US_EXPORT std::unique_ptr<FrameGeometryConvex> createConvex(CoordinateSystem coordinateSystem,
                                                                     const ImageDescriptor& desc,
                                                                     const Eigen::Vector2d& offset, double openingAngle,
                                                                     double shortRadius, double longRadius, bool topDown);
VELKARON_US_EXPORT std::unique_ptr<FrameGeometryCircular> createCircular(CoordinateSystem coordinateSystem,
                                                                         const ImageDescriptor& desc,
                                                                         const Eigen::Vector2d& offset, double shortRadius,
                                                                         double longRadius, bool topDown);

/// The apex of a convex or sector geometry, the centre of a circular one; none for the
/// linear and steered convex kinds.
VELKARON_US_EXPORT std::optional<Eigen::Vector2d> apex(const FrameGeometry& geometry);

/// A geometry in pixels for `desc` from an old geometry block ("linear" or "geometry",
/// "centerX", "centerY" counted from the bottom row, "length1", "length2", "angle",
/// "bottomCurvature"), or null with a log line when the block names no kind or lacks a
/// parameter.
VELKARON_US_EXPORT std::unique_ptr<FrameGeometry> fromUltrasoundGeometryProperties(const Properties& p,
                                                                                   const ImageDescriptor& desc);

}  // namespace FrameGeometryUtils
}  // namespace Velkaron::US
