/*
 * Adds a frame id per point to a point cloud and rejects construction when the two counts differ.
 */
#include "sdk/lib/FrameBasedPointCloud.h"

#include <stdexcept>
#include <string>

namespace Velkaron {

FrameBasedPointCloud::FrameBasedPointCloud(std::vector<const SharedImageSet*> sets, std::vector<int64_t> frameIds,
                                           std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
                                           std::vector<Eigen::Vector3d> colors)
  : PointCloud(std::move(points), std::move(normals), std::move(colors)), m_sets(std::move(sets)),
    m_frameIds(std::move(frameIds)) {
  // Compared with the base class's size(), because the points argument has already been handed
  // over with std::move by this time.
  if (m_frameIds.size() != size())
    throw std::invalid_argument("FrameBasedPointCloud: " + std::to_string(size()) + " points but " +
                                std::to_string(m_frameIds.size()) + " frame ids");
}

FrameBasedPointCloud::~FrameBasedPointCloud() = default;

}  // namespace Velkaron
