/*
 * Draws a copied set of points from one vertex buffer of world positions and colours. On each draw
 * the points are placed by the object's matrix, filtered by their distance to the plane in an MPR
 * view, and coloured by shadedColor from the camera's position. The buffer is refilled every time,
 * because the slice, the matrix and the headlight may have changed since. The setters store a
 * value and request a redraw; the GL work is left to draw, which needs a current context.
 */
#include "sdk/gui/GlPointCloud.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/PointCloud.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

GlPointCloud::GlPointCloud(const PointCloud& cloud)
  : m_points(cloud.points()), m_normals(cloud.normals()), m_colors(cloud.colors()) {
  setMatrix(cloud.matrix());
}

GlPointCloud::~GlPointCloud() = default;

void GlPointCloud::setColors(const std::vector<Eigen::Vector3d>& colors) {
  // shadedColor indexes the colours by point number, so a shorter list would be read past its end.
  // The old colours stay in place when this throws.
  if (colors.size() != m_points.size())
    throw std::invalid_argument("GlPointCloud::setColors: " + std::to_string(colors.size()) + " colours for " +
                                std::to_string(m_points.size()) + " points");
  m_colors = colors;
  requestRedraw();
}

void GlPointCloud::setColor(const Eigen::Vector3d& rgb) {
  m_color = rgb;
  requestRedraw();
}

void GlPointCloud::setMaterialMode(int mode) {
  m_materialMode = mode == PointColors || mode == ShadedPointColors ? mode : UniformColor;
  requestRedraw();
}

void GlPointCloud::setPointSize(float pixels) {
  m_pointSize = std::max(pixels, 1.0f);
  requestRedraw();
}

void GlPointCloud::setSliceDistance(double millimetres) {
  // At distance 0 a point exactly on the plane still shows, because draw drops only greater
  // distances.
  m_sliceDistance = std::max(millimetres, 0.0);
  requestRedraw();
}

Geometry::AlignedBox GlPointCloud::bounds() const {
  Geometry::AlignedBox box;
  for (const Eigen::Vector3d& p : m_points)
    box.addPoint(matrix().topLeftCorner<3, 3>() * p + matrix().topRightCorner<3, 1>());
  return box;
}

Eigen::Vector3d GlPointCloud::shadedColor(size_t i, const Eigen::Vector3d& eye) const {
  if (m_materialMode == UniformColor || m_colors.empty())
    return m_color;
  if (m_materialMode == PointColors || m_normals.empty())
    return m_colors[i];
  // The inverse transpose keeps normals perpendicular to the surface when the matrix scales
  // unevenly. It needs an invertible linear part.
  const Eigen::Matrix3d normalMatrix = matrix().topLeftCorner<3, 3>().inverse().transpose();
  const Eigen::Vector3d normal = normalMatrix * m_normals[i];
  const Eigen::Vector3d world = matrix().topLeftCorner<3, 3>() * m_points[i] + matrix().topRightCorner<3, 1>();
  const Eigen::Vector3d toEye = eye - world;
  // A point without a normal (or seen from its own spot) has no side facing the light.
  if (normal.norm() == 0.0 || toEye.norm() == 0.0)
    return m_colors[i];
  // The absolute value lights both sides of a surface alike. With ambient 0.3 and 60 degrees
  // between normal and eye, the colour is scaled by 0.3 + 0.7 * 0.5 = 0.65.
  const double light = m_ambient + (1.0 - m_ambient) * std::abs(normal.normalized().dot(toEye.normalized()));
  return m_colors[i] * light;
}

void GlPointCloud::draw(const GlView& view) {
  const int type = view.viewType();
  if (!isVisible() || m_points.empty() || (type != GlView::View3D && type != GlView::MprView2D))
    return;
  const Eigen::Matrix3d linear = matrix().topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = matrix().topRightCorner<3, 1>();
  const Eigen::Matrix4d& worldToEye = view.viewState().modelViewMatrix();
  // The camera matrix maps eye coordinates to world, so its last column is the camera's position.
  const Eigen::Vector3d eye = view.cameraMatrix().topRightCorner<3, 1>();
  std::vector<Eigen::Vector3f> positions;
  std::vector<Eigen::Vector4f> colors;
  positions.reserve(m_points.size());
  colors.reserve(m_points.size());
  for (size_t i = 0; i < m_points.size(); ++i) {
    const Eigen::Vector3d world = linear * m_points[i] + translation;
    // An MPR view's eye z is the distance to its plane.
    if (type == GlView::MprView2D &&
        std::abs((worldToEye.topLeftCorner<3, 3>() * world + worldToEye.topRightCorner<3, 1>()).z()) > m_sliceDistance)
      continue;
    positions.push_back(world.cast<float>());
    const Eigen::Vector3f rgb = shadedColor(i, eye).cast<float>();
    colors.emplace_back(rgb.x(), rgb.y(), rgb.z(), 1.0f);
  }
  // Leaves before any GL state is touched when the slice misses the cloud.
  if (positions.empty())
    return;
  const GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::DepthTest) |
                             GL::StateGuard::State::Blend | GL::StateGuard::State::Program);
  if (type == GlView::View3D) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  glDisable(GL_BLEND);
  // Made at the first draw that has points to show, since the constructor may run without a GL
  // context.
  if (!m_vertexBuffer)
    m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL_DYNAMIC_DRAW);
  m_vertexBuffer->setData(positions, colors);
  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(view.viewState(), 1);
  pipeline.setPointSize(m_pointSize);
  pipeline.setPointSmooth(true);
  m_vertexBuffer->draw(GL::Primitive::Points);
  // The pipeline is a shared instance, so smoothing is switched off again for whoever draws next.
  pipeline.setPointSmooth(false);
  pipeline.disable();
}

}  // namespace Velkaron
