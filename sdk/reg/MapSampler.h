#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

namespace Velkaron {

template <typename T>
class TypedImage;

/// Reads a single-channel float map (a distance map, a prediction map) at arbitrary points of
/// its image coordinates (millimetres, origin at the image centre): trilinear between pixel
/// centres, points beyond the outermost centres take the border value. The map is not owned
/// and must outlive the sampler.
class VELKARON_REG_EXPORT MapSampler {
public:
  /// Throws std::invalid_argument unless the map has pixels and exactly one channel.
  explicit MapSampler(const TypedImage<float>& map);

  /// The value at `imagePoint` (clamped to the map as described above).
  double sample(const Eigen::Vector3d& imagePoint) const;
  /// Whether `imagePoint` lies within the outermost pixel centres (a tolerance of half a pixel
  /// beyond them).
  bool contains(const Eigen::Vector3d& imagePoint) const;
  /// The distance in millimetres from `imagePoint` to the nearest point within the outermost
  /// pixel centres; 0 inside.
  double distanceOutside(const Eigen::Vector3d& imagePoint) const;

private:
  Eigen::Vector3d toPixel(const Eigen::Vector3d& imagePoint) const;
  Eigen::Vector3d clampedPixel(const Eigen::Vector3d& pixel) const;

  const TypedImage<float>& m_map;
  Eigen::Vector3d m_spacing;
  Eigen::Vector3d m_last;  // the largest pixel index per axis
};

}  // namespace Velkaron
