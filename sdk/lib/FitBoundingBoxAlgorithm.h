#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

namespace Velkaron {

class PointCloud;

/// The oriented box of smallest volume around a point cloud (a close approximation: exact in
/// 2D, see below), as a transform and an extent.
///
/// The search starts from the principal axes of the points and then, in turn for each of
/// the three axes, replaces the two others by the minimal-area rectangle of the points
/// projected along it (rotating calipers on their 2D convex hull, exact); it stops when the
/// volume no longer shrinks. For point sets that are boxes, prisms or flat, this finds the
/// tight box.
///
/// Results, after compute() with status 0:
/// - boundingTransform(): world to box coordinates, a rigid transform (right-handed rotation
///   and translation); in box coordinates the box is centred at the origin and axis-aligned,
///   with x along its longest and z along its shortest side;
/// - extent(): the side lengths along box x, y, z (decreasing);
/// - boxToWorld(): the inverse of boundingTransform().
/// Fewer than one point: status IncompleteInput (3) and identity transform, zero extent.
class VELKARON_LIB_EXPORT FitBoundingBoxAlgorithm : public Algorithm {
public:
  /// The cloud is not owned and must outlive compute().
  explicit FitBoundingBoxAlgorithm(const PointCloud& points);
  /// A temporary cloud would be gone before compute() reads it.
  explicit FitBoundingBoxAlgorithm(PointCloud&&) = delete;

  void compute() override;

  const Eigen::Matrix4d& boundingTransform() const { return m_worldToBox; }
  Eigen::Matrix4d boxToWorld() const;
  const Eigen::Vector3d& extent() const { return m_extent; }
  /// Volume of the box found.
  double volume() const { return m_extent.prod(); }

private:
  const PointCloud& m_points;
  Eigen::Matrix4d m_worldToBox = Eigen::Matrix4d::Identity();
  Eigen::Vector3d m_extent = Eigen::Vector3d::Zero();
};

}  // namespace Velkaron
