#pragma once

#include "sdk/lib/Data.h"
#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

/// A triangle mesh: vertices (world millimetres) and triangles of three vertex indices each.
///
/// A triangle (a, b, c) faces the side from which its corners run counter-clockwise: its
/// normal is (b - a) x (c - a), normalised. Closed meshes wound that way throughout have
/// normals pointing out of the enclosed volume.
///
/// Face normals are not kept up to date by themselves: computeFaceNormals() makes them for the
/// present triangles. Display settings and other information live in the mesh's data
/// components (MeshDisplayOptions).
class VELKARON_LIB_EXPORT Mesh : public Data {
public:
  Mesh();
  /// Throws std::invalid_argument when a triangle refers to a vertex that does not exist.
  Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles);
  ~Mesh() override;

  Kind kind() const override { return Kind::Mesh; }

  const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
  const std::vector<Eigen::Vector3i>& triangles() const { return m_triangles; }
  int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
  int numberOfTriangles() const { return static_cast<int>(m_triangles.size()); }

  /// Computes the unit normal of every triangle; a triangle without area gets (0, 0, 0).
  void computeFaceNormals();
  /// One normal per triangle after computeFaceNormals(); empty before.
  const std::vector<Eigen::Vector3d>& faceNormals() const { return m_faceNormals; }

  /// How computeVertexNormals() weighs the triangles around a vertex.
  enum NormalWeighting : int {
    UniformWeighting = 1,  ///< every adjacent triangle counts the same
    AreaWeighting = 2,     ///< by the triangle's area
    AngleWeighting = 3,    ///< by the triangle's corner angle at the vertex
  };
  /// Computes a unit normal per vertex from the adjacent triangles' face normals (and those
  /// face normals too); a vertex without adjacent area gets (0, 0, 0). Throws
  /// std::invalid_argument for a weighting not listed above.
  void computeVertexNormals(int weighting = AngleWeighting);
  /// One normal per vertex after computeVertexNormals(); empty before.
  const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_vertexNormals; }

  DataComponentList& components() { return m_components; }
  const DataComponentList& components() const { return m_components; }

private:
  std::vector<Eigen::Vector3d> m_vertices;
  std::vector<Eigen::Vector3i> m_triangles;
  std::vector<Eigen::Vector3d> m_faceNormals;
  std::vector<Eigen::Vector3d> m_vertexNormals;
  DataComponentList m_components;
};

}  // namespace Velkaron
