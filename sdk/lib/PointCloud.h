#pragma once

#include "sdk/lib/Data.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {

/// A set of 3D points, optionally with a normal and a colour per point: a data item of its
/// own (kind PointCloud), placed in the world by its matrix (its points are in its own
/// coordinates; the identity by default, so they are world millimetres). Stored in the native
/// file (PointCloudVelkaronFilePlugin).
class VELKARON_LIB_EXPORT PointCloud : public Data {
public:
  PointCloud() = default;
  ~PointCloud() override;
  Kind kind() const override { return Kind::PointCloud; }
  /// `normals` and `colors` are empty or hold one entry per point (else
  /// std::invalid_argument).
  explicit PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals = {},
                      std::vector<Eigen::Vector3d> colors = {}, std::string name = {});

  const std::vector<Eigen::Vector3d>& points() const { return m_points; }
  const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
  const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
  bool hasNormals() const { return !m_normals.empty(); }
  bool hasColors() const { return !m_colors.empty(); }
  size_t size() const { return m_points.size(); }
  bool empty() const { return m_points.empty(); }


private:
  std::vector<Eigen::Vector3d> m_points;
  std::vector<Eigen::Vector3d> m_normals;
  std::vector<Eigen::Vector3d> m_colors;
};

}  // namespace Velkaron
