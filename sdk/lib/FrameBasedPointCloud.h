#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/PointCloud.h"

#include <cstdint>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// A point cloud whose points stay in the image coordinates of the frames they came from,
/// and which records that frame per point: frame id = k x 2^24 + g for frame g of the k-th
/// image set. The sets are not owned.
class VELKARON_LIB_EXPORT FrameBasedPointCloud : public PointCloud {
public:
  /// Throws std::invalid_argument when the ids do not match the points.
  FrameBasedPointCloud(std::vector<const SharedImageSet*> sets, std::vector<int64_t> frameIds,
                       std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
                       std::vector<Eigen::Vector3d> colors);
  ~FrameBasedPointCloud() override;

  const std::vector<const SharedImageSet*>& sets() const { return m_sets; }
  const std::vector<int64_t>& frameIds() const { return m_frameIds; }
  static int setIndex(int64_t frameId) { return static_cast<int>(frameId >> 24); }
  static int frameIndex(int64_t frameId) { return static_cast<int>(frameId & ((int64_t(1) << 24) - 1)); }

private:
  std::vector<const SharedImageSet*> m_sets;
  std::vector<int64_t> m_frameIds;
};

}  // namespace Velkaron
