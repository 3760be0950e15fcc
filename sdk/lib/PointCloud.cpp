/*
 * Builds a point cloud from vectors it takes over, and refuses normals or colours whose number
 * differs from that of the points.
 */
#include "sdk/lib/PointCloud.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
                       std::vector<Eigen::Vector3d> colors, std::string name)
  : m_points(std::move(points)), m_normals(std::move(normals)), m_colors(std::move(colors)) {
  setName(std::move(name));
  // The checks read the members, since the parameters have already been moved from.
  if (!m_normals.empty() && m_normals.size() != m_points.size())
    throw std::invalid_argument(fmt::format("PointCloud: {} points but {} normals", m_points.size(), m_normals.size()));
  if (!m_colors.empty() && m_colors.size() != m_points.size())
    throw std::invalid_argument(fmt::format("PointCloud: {} points but {} colours", m_points.size(), m_colors.size()));
}

// Called in this body, while the points still exist.
PointCloud::~PointCloud() { emitDeleted(); }

}  // namespace Velkaron
