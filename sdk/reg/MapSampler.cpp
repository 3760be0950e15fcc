#include "sdk/reg/MapSampler.h"

#include "sdk/lib/TypedImage.h"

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
  return imagePoint.cwiseQuotient(m_spacing) + 0.5 * m_last;
}

Eigen::Vector3d MapSampler::clampedPixel(const Eigen::Vector3d& pixel) const {
  return pixel.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(m_last);
}

double MapSampler::sample(const Eigen::Vector3d& imagePoint) const {
  Eigen::Vector3d p = toPixel(imagePoint);
  if (!p.allFinite())
    return std::nan("");
  p = clampedPixel(p);
  const int x0 = static_cast<int>(std::floor(p.x())), y0 = static_cast<int>(std::floor(p.y())),
            z0 = static_cast<int>(std::floor(p.z()));
  const int x1 = std::min(x0 + 1, m_map.width() - 1), y1 = std::min(y0 + 1, m_map.height() - 1),
            z1 = std::min(z0 + 1, m_map.slices() - 1);
  const double fx = p.x() - x0, fy = p.y() - y0, fz = p.z() - z0;
  const float* v = m_map.pointer();
  const auto at = [&](int x, int y, int z) {
    return static_cast<double>(v[(static_cast<size_t>(z) * m_map.height() + y) * m_map.width() + x]);
  };
  const double c00 = at(x0, y0, z0) * (1 - fx) + at(x1, y0, z0) * fx;
  const double c10 = at(x0, y1, z0) * (1 - fx) + at(x1, y1, z0) * fx;
  const double c01 = at(x0, y0, z1) * (1 - fx) + at(x1, y0, z1) * fx;
  const double c11 = at(x0, y1, z1) * (1 - fx) + at(x1, y1, z1) * fx;
  return (c00 * (1 - fy) + c10 * fy) * (1 - fz) + (c01 * (1 - fy) + c11 * fy) * fz;
}

bool MapSampler::contains(const Eigen::Vector3d& imagePoint) const {
  const Eigen::Vector3d p = toPixel(imagePoint);
  return (p.array() >= -0.5).all() && (p.array() <= m_last.array() + 0.5).all();
}

double MapSampler::distanceOutside(const Eigen::Vector3d& imagePoint) const {
  const Eigen::Vector3d p = toPixel(imagePoint);
  if (!p.allFinite())
    return std::numeric_limits<double>::infinity();
  return (p - clampedPixel(p)).cwiseProduct(m_spacing).norm();
}

}  // namespace Velkaron
