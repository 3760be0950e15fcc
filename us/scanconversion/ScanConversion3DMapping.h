#pragma once

#include "us/UsExport.h"
#include "us/scanconversion/ConversionParameters.h"

#include <Eigen/Core>

#include <optional>
#include <string>

namespace Velkaron::US {

/// The mappings between the scanline and the Cartesian layout of a 3D volume that the CPU
/// conversions compute and the shaders follow (see FrameGeometry3D for the model).
namespace ScanConversion3DMapping {

/// Why the parameters cannot describe a conversion (a scanline size below 2 on an axis, a
/// zero angle span, equal start and end depths, a non-finite value, an empty Cartesian grid
/// or a spacing that is not positive), or empty when they can.
VELKARON_US_EXPORT std::string invalidReason(const ConversionParameters& p);

/// The Cartesian box the beams of `p` fill (before any growing to a voxel grid).
VELKARON_US_EXPORT Geometry::AlignedBox forwardBox(const ConversionParameters& p);

/// Elevational angle of a Cartesian point's plane, seen from the elevational apex.
VELKARON_US_EXPORT double elevationalAngle(double y, double z);
/// Continuous scanline position (sample a, lateral beam b, elevational beam m) of a
/// Cartesian point, given the elevational angle of its row; none outside the beam ranges
/// (bounds excluded).
VELKARON_US_EXPORT std::optional<Eigen::Vector3d> scanlinePosition(const ConversionParameters& p,
                                                                   const Eigen::Vector3d& point,
                                                                   double phi);
/// Cartesian point (mm) of scanline sample (i, j, k); none when it has no real solution.
VELKARON_US_EXPORT std::optional<Eigen::Vector3d> cartesianPoint(const ConversionParameters& p, int i, int j, int k);

}  // namespace ScanConversion3DMapping

}  // namespace Velkaron::US
