/*
 * Lights each triangle corner on the CPU and sends world positions and colours to a vertex buffer
 * that is refilled on every draw. draw() checks that there is a mesh with triangles, sets the
 * depth state under a guard and calls drawTriangles(), which relies on that check. Because nothing
 * computed is kept between draws, a new matrix, camera or colour needs only a redraw.
 */
#include "sdk/gui/GlMesh.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/Mesh.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Velkaron {

GlMesh::GlMesh() = default;
GlMesh::~GlMesh() = default;

void GlMesh::setMesh(const Mesh* mesh) {
  m_mesh = mesh;
  requestRedraw();
}

void GlMesh::setColor(const Eigen::Vector3d& rgb) {
  m_color = rgb;
  requestRedraw();
}

void GlMesh::setDrawMode(int mode) {
  // Any value other than Wireframe falls back to Filled, so m_drawMode holds one of the two modes.
  m_drawMode = mode == Wireframe ? Wireframe : Filled;
  requestRedraw();
}

void GlMesh::setPolygonOffset(double factor, double units) {
  m_polygonOffset = {factor, units};
  requestRedraw();
}

void GlMesh::setAmbient(double ambient) {
  m_ambient = std::clamp(ambient, 0.0, 1.0);
  requestRedraw();
}

Geometry::AlignedBox GlMesh::bounds() const {
  Geometry::AlignedBox box;
  if (!m_mesh)
    return box;
  // Each vertex is placed before it is added, so the box stays tight under a rotation, which
  // turning the corners of an unplaced box would not give.
  for (const Eigen::Vector3d& v : m_mesh->vertices())
    box.addPoint(matrix().topLeftCorner<3, 3>() * v + matrix().topRightCorner<3, 1>());
  return box;
}

void GlMesh::draw(const GlView& view) {
  if (!isVisible() || !m_mesh || m_mesh->numberOfTriangles() == 0)
    return;
  const GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::DepthTest) |
                             GL::StateGuard::State::Blend | GL::StateGuard::State::Program |
                             GL::StateGuard::State::Rasterizer);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
  // Back faces are drawn too, in keeping with the light, which ignores the sign of the normal.
  glDisable(GL_CULL_FACE);
  drawTriangles(view);
}

void GlMesh::drawTriangles(const GlView& view) {
  const Mesh& mesh = *m_mesh;
  const bool perVertex = mesh.vertexNormals().size() == mesh.vertices().size();
  std::vector<Eigen::Vector3d> faceNormals = mesh.faceNormals();
  // Face normals matter only without a full set of vertex normals. The mesh is const here, so
  // missing ones are computed on a copy, again at each draw.
  if (!perVertex && faceNormals.size() != mesh.triangles().size()) {
    Mesh copy(mesh.vertices(), mesh.triangles());
    copy.computeFaceNormals();
    faceNormals = copy.faceNormals();
  }
  const Eigen::Matrix3d linear = matrix().topLeftCorner<3, 3>();
  // The inverse transpose keeps normals perpendicular under uneven scaling. With x doubled, the
  // tangent (1, -1, 0) becomes (2, -1, 0) and the normal (1, 1, 0) becomes (0.5, 1, 0), whose dot
  // product is still 0. The linear part of matrix() must be invertible.
  const Eigen::Matrix3d normalMatrix = linear.inverse().transpose();
  const Eigen::Vector3d translation = matrix().topRightCorner<3, 1>();
  const Eigen::Vector3d eye = view.cameraMatrix().topRightCorner<3, 1>();

  std::vector<Eigen::Vector3f> positions;
  std::vector<Eigen::Vector4f> colors;
  positions.reserve(mesh.triangles().size() * 3);
  colors.reserve(mesh.triangles().size() * 3);
  // Corners are written out per triangle instead of shared, so two triangles give six positions; a
  // vertex can then take a different face normal in each triangle.
  for (size_t t = 0; t < mesh.triangles().size(); ++t) {
    for (int corner = 0; corner < 3; ++corner) {
      const size_t index = static_cast<size_t>(mesh.triangles()[t][corner]);
      const Eigen::Vector3d world = linear * mesh.vertices()[index] + translation;
      const Eigen::Vector3d normal =
          (normalMatrix * (perVertex ? mesh.vertexNormals()[index] : faceNormals[t])).normalized();
      const Eigen::Vector3d toEye = (eye - world).normalized();
      // With ambient 0.3 and a dot product of -0.5 the light is 0.3 + 0.7 * 0.5 = 0.65. Wireframe
      // edges keep the plain colour.
      const double light =
          m_drawMode == Wireframe ? 1.0 : m_ambient + (1.0 - m_ambient) * std::abs(normal.dot(toEye));
      positions.push_back(world.cast<float>());
      colors.push_back(Eigen::Vector4f(float(m_color.x() * light), float(m_color.y() * light),
                                       float(m_color.z() * light), 1.0f));
    }
  }
  // Made on the first draw, when the view's GL context is current, not in the constructor.
  if (!m_vertexBuffer)
    m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL_DYNAMIC_DRAW);
  m_vertexBuffer->setData(positions, colors);

  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(view.viewState(), 1);
  if (m_drawMode == Wireframe) {
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  } else if (m_polygonOffset != Eigen::Vector2d::Zero()) {
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(static_cast<GLfloat>(m_polygonOffset.x()), static_cast<GLfloat>(m_polygonOffset.y()));
  }
  m_vertexBuffer->draw(GL::Primitive::Triangles);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glDisable(GL_POLYGON_OFFSET_FILL);
  pipeline.disable();
}

}  // namespace Velkaron
