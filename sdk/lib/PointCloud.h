#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {

/// A set of 3D points (world millimetres), optionally with a normal and a colour per point.
class PointCloud {
public:
  PointCloud() = default;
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

  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

private:
  std::vector<Eigen::Vector3d> m_points;
  std::vector<Eigen::Vector3d> m_normals;
  std::vector<Eigen::Vector3d> m_colors;
  std::string m_name;
};

}  // namespace Velkaron
