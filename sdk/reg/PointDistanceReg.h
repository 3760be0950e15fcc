#pragma once

#include "sdk/reg/CostFunction.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class MapSampler;
class SharedImage;

/// Measures how far a list of world points lies from a surface, given the surface's distance
/// map (a single-channel float image whose values are millimetres to the surface, such as
/// DistanceTransform::computeChamfer gives).
///
/// A point goes through the world-to-map matrix into the map's image coordinates (millimetres,
/// origin at the image centre), is moved by the offset and reads the map trilinearly; a point
/// beyond the map reads the border value plus its distance to the map, so the cost keeps
/// growing away from the map. The cost is the mean over the points (0 without points).
class VELKARON_REG_EXPORT PointDistanceReg : public CostFunction {
public:
  /// Keeps `map` alive. Throws std::invalid_argument unless it is a single-channel float image
  /// with pixels in memory.
  PointDistanceReg(std::shared_ptr<SharedImage> map, const Eigen::Vector3d& offset);
  ~PointDistanceReg() override;

  std::vector<Eigen::Vector3d>& points() { return m_points; }
  const std::vector<Eigen::Vector3d>& points() const { return m_points; }
  void setMatrixFromWorld(const Eigen::Matrix4d& worldToMap) { m_worldToMap = worldToMap; }
  const Eigen::Matrix4d& matrixFromWorld() const { return m_worldToMap; }
  const Eigen::Vector3d& offset() const { return m_offset; }

  /// The mean distance of the points. n = 0: the points as they are; n = 3: the points moved by
  /// the world translation x (a registration of the points to the surface); a gradient, when
  /// asked for, is the central difference of the mean. Throws std::invalid_argument for other n.
  double evaluate(int n, const double* x, double* gradient) override;

  /// The distance read for one world point.
  double distance(const Eigen::Vector3d& world) const;

private:
  double meanDistance(const Eigen::Vector3d& translation) const;

  std::shared_ptr<SharedImage> m_map;
  std::unique_ptr<MapSampler> m_sampler;
  Eigen::Vector3d m_offset;
  Eigen::Matrix4d m_worldToMap = Eigen::Matrix4d::Identity();
  std::vector<Eigen::Vector3d> m_points;
};

}  // namespace Velkaron
