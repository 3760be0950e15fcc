#pragma once

#include "sdk/gui/GlObject.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class PointCloud;

namespace GL {
class VertexBuffer;
}

/// Draws a point cloud as round points of pointSize() pixels, with depth testing, in 3D views
/// and in MPR views; in an MPR view only the points within sliceDistance() millimetres of the
/// view's plane are drawn, so a slice shows where the cloud meets it.
///
/// The object keeps a copy of the cloud's points, normals, colours and placement (its matrix
/// is the cloud's data-to-world matrix), so it stays valid whatever becomes of the cloud.
///
/// Colours follow the material mode (codes fixed, docs/sdk.md): 0 every point color(); 1 each
/// point its own colour; 2 each point its own colour lit by a headlight, ambient + (1 -
/// ambient) * |n . e| with n the point's normal and e the direction to the camera (unlit
/// without normals). Point colours are the cloud's, or those given with setColors; a cloud
/// without colours draws its points in color().
class VELKARON_GUI_EXPORT GlPointCloud : public GlObject {
public:
  enum MaterialMode : int {
    UniformColor = 0,
    PointColors = 1,
    ShadedPointColors = 2,
  };

  explicit GlPointCloud(const PointCloud& cloud);
  ~GlPointCloud() override;

  void draw(const GlView& view) override;
  /// The points placed by matrix().
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override { return "GlPointCloud"; }

  size_t size() const { return m_points.size(); }
  /// One colour (RGB, 0..1) per point; throws std::invalid_argument for another count.
  void setColors(const std::vector<Eigen::Vector3d>& colors);
  const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
  const Eigen::Vector3d& color() const { return m_color; }
  void setColor(const Eigen::Vector3d& rgb);
  int materialMode() const { return m_materialMode; }
  /// Codes other than 1 and 2 are taken as 0.
  void setMaterialMode(int mode);
  float pointSize() const { return m_pointSize; }
  void setPointSize(float pixels);
  double sliceDistance() const { return m_sliceDistance; }
  void setSliceDistance(double millimetres);

private:
  /// The colour of point i seen from `eye` (world coordinates).
  Eigen::Vector3d shadedColor(size_t i, const Eigen::Vector3d& eye) const;

  std::vector<Eigen::Vector3d> m_points;
  std::vector<Eigen::Vector3d> m_normals;
  std::vector<Eigen::Vector3d> m_colors;
  Eigen::Vector3d m_color{1.0, 1.0, 0.0};
  int m_materialMode = PointColors;
  float m_pointSize = 4.0f;
  double m_sliceDistance = 1.0;
  double m_ambient = 0.3;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
};

}  // namespace Velkaron
