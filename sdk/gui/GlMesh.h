#pragma once

#include "sdk/gui/GlObject.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron {

class Mesh;

namespace GL {
class VertexBuffer;
}

/// Draws a triangle mesh in 3D views, placed by matrix() (mesh coordinates to world), with
/// depth testing and a headlight: each vertex gets the colour times
/// ambient + (1 - ambient) * |n . e|, n its normal and e the direction to the camera, so
/// surfaces facing the camera are brightest whichever way they are wound. Vertex normals are
/// the mesh's own (Mesh::computeVertexNormals) when it has them, else its face normals (made
/// here when missing).
///
/// The mesh is not owned: whoever sets it keeps it alive until it is replaced or the object
/// is destroyed.
class VELKARON_GUI_EXPORT GlMesh : public GlObject {
public:
  /// How the triangles are drawn.
  enum DrawMode : int {
    Filled = 0,     ///< shaded surfaces
    Wireframe = 1,  ///< the triangles' edges in the colour
  };

  GlMesh();
  ~GlMesh() override;

  void draw(const GlView& view) override;
  /// The mesh's vertices placed by matrix(); empty without a mesh.
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override { return "GlMesh"; }

  const Mesh* mesh() const { return m_mesh; }
  void setMesh(const Mesh* mesh);

  const Eigen::Vector3d& color() const { return m_color; }
  void setColor(const Eigen::Vector3d& rgb);
  DrawMode drawMode() const { return m_drawMode; }
  void setDrawMode(int mode);
  /// Depth offset of the filled triangles (glPolygonOffset's factor and units), so outlines
  /// drawn on the surface stay visible.
  const Eigen::Vector2d& polygonOffset() const { return m_polygonOffset; }
  void setPolygonOffset(double factor, double units);
  /// Share of the colour that does not depend on the light (0..1; clamped).
  double ambient() const { return m_ambient; }
  void setAmbient(double ambient);

private:
  void drawTriangles(const GlView& view);

  const Mesh* m_mesh = nullptr;
  Eigen::Vector3d m_color{0.7, 0.7, 0.7};
  DrawMode m_drawMode = Filled;
  Eigen::Vector2d m_polygonOffset{0.0, 0.0};
  double m_ambient = 0.3;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
};

}  // namespace Velkaron
