/*
 * Each query turns its point from millimetres about the image centre into fractional pixel
 * indices, then samples, tests or measures there.
 */
#include "sdk/reg/MapSampler.h"

#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velkaron {

MapSampler::MapSampler(const TypedImage<float>& map) : m_map(map) {
  if (map.channels() != 1 || map.width() < 1 || map.height() < 1 || map.slices() < 1)
    throw std::invalid_argument("MapSampler: the map must be a single-channel image with pixels");
  m_spacing = map.descriptor().spacing();
  m_last = Eigen::Vector3d(map.width() - 1, map.height() - 1, map.slices() - 1);
}

Eigen::Vector3d MapSampler::toPixel(const Eigen::Vector3d& imagePoint) const {
  // With 5 pixels of 2 mm, the last index is 4, so 0 mm gives index 2 and 4 mm gives index 4.
  return imagePoint.cwiseQuotient(m_spacing) + 0.5 * m_last;
}

Eigen::Vector3d MapSampler::clampedPixel(const Eigen::Vector3d& pixel) const {
  return pixel.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(m_last);
}

double MapSampler::sample(const Eigen::Vector3d& imagePoint) const {
  const Eigen::Vector3d p = toPixel(imagePoint);
  if (!p.allFinite())
    return std::nan("");
  const float* v = m_map.pointer();
  const int w = m_map.width(), h = m_map.height();
  return VolumeSampler(w, h, m_map.slices(), VolumeSampler::Border::clamp()).sample(p, [&](int x, int y, int z) {
    // Widening z before multiplying keeps the index of a large volume from overflowing int.
    return static_cast<double>(v[(static_cast<size_t>(z) * h + y) * w + x]);
  });
}

bool MapSampler::contains(const Eigen::Vector3d& imagePoint) const {
  const Eigen::Vector3d p = toPixel(imagePoint);
  // The half pixel lets a single-slice map accept points slightly off its plane; NaN fails the
  // comparisons.
  return (p.array() >= -0.5).all() && (p.array() <= m_last.array() + 0.5).all();
}

double MapSampler::distanceOutside(const Eigen::Vector3d& imagePoint) const {
  const Eigen::Vector3d p = toPixel(imagePoint);
  if (!p.allFinite())
    return std::numeric_limits<double>::infinity();
  // Scaling per axis before the norm respects unequal spacings: index 5.5 clamped to 4 at 2 mm
  // gives 3 mm.
  return (p - clampedPixel(p)).cwiseProduct(m_spacing).norm();
}

}  // namespace Velkaron
