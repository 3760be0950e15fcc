/*
 * Validates triangle indices at construction and derives normals from the geometry. Vertex normals
 * build on face normals: each face normal is added, with a weight per corner, to the triangle's
 * three vertices, and the sums are then normalised. These loops index the vertices without a check
 * of their own and rely on the constructor's.
 */
#include "sdk/lib/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {

Mesh::Mesh() = default;

Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles)
  : m_vertices(std::move(vertices)), m_triangles(std::move(triangles)) {
  const int count = numberOfVertices();
  for (size_t t = 0; t < m_triangles.size(); ++t)
    for (int corner = 0; corner < 3; ++corner) {
      const int index = m_triangles[t][corner];
      if (index < 0 || index >= count)
        throw std::invalid_argument("Mesh: triangle " + std::to_string(t) + " refers to vertex " +
                                    std::to_string(index) + " of " + std::to_string(count));
    }
}

// Called here while the vertices, triangles and components still exist; by the time the base
// destructor runs they are gone.
Mesh::~Mesh() { emitDeleted(); }

void Mesh::computeFaceNormals() {
  m_faceNormals.clear();
  m_faceNormals.reserve(m_triangles.size());
  for (const Eigen::Vector3i& t : m_triangles) {
    const Eigen::Vector3d& a = m_vertices[static_cast<size_t>(t[0])];
    // For corners (0, 0, 0), (2, 0, 0) and (0, 3, 0) the cross product is (0, 0, 6), which becomes
    // the normal (0, 0, 1).
    const Eigen::Vector3d cross =
        (m_vertices[static_cast<size_t>(t[1])] - a).cross(m_vertices[static_cast<size_t>(t[2])] - a);
    const double length = cross.norm();
    m_faceNormals.push_back(length > 0.0 ? Eigen::Vector3d(cross / length) : Eigen::Vector3d::Zero());
  }
}

namespace {

/// The weight of triangle corner `corner` (0..2) of triangle `points` for the vertex normal there.
double meshCornerWeight(const std::array<Eigen::Vector3d, 3>& points, int corner, int weighting) {
  if (weighting == Mesh::UniformWeighting)
    return 1.0;
  const Eigen::Vector3d& at = points[static_cast<size_t>(corner)];
  // The neighbours wrap around: corner 1 has point 2 as next and point (1 + 2) % 3 = 0 as
  // previous.
  const Eigen::Vector3d toNext = points[static_cast<size_t>((corner + 1) % 3)] - at;
  const Eigen::Vector3d toPrevious = points[static_cast<size_t>((corner + 2) % 3)] - at;
  if (weighting == Mesh::AreaWeighting)
    return 0.5 * toNext.cross(toPrevious).norm();
  const double lengths = toNext.norm() * toPrevious.norm();
  // Rounding can push the cosine slightly past 1, where acos returns NaN, hence the clamp. An edge
  // of length zero has no angle and gets weight 0.
  return lengths > 0.0 ? std::acos(std::clamp(toNext.dot(toPrevious) / lengths, -1.0, 1.0)) : 0.0;
}

}  // namespace

void Mesh::computeVertexNormals(int weighting) {
  if (weighting < UniformWeighting || weighting > AngleWeighting)
    throw std::invalid_argument("Mesh::computeVertexNormals: unknown weighting " + std::to_string(weighting));
  // The loop below reads m_faceNormals[t] for each triangle, so the face normals must exist first.
  computeFaceNormals();
  std::vector<Eigen::Vector3d> sums(m_vertices.size(), Eigen::Vector3d::Zero());
  for (size_t t = 0; t < m_triangles.size(); ++t) {
    const Eigen::Vector3i& triangle = m_triangles[t];
    const std::array<Eigen::Vector3d, 3> points = {m_vertices[static_cast<size_t>(triangle[0])],
                                                   m_vertices[static_cast<size_t>(triangle[1])],
                                                   m_vertices[static_cast<size_t>(triangle[2])]};
    for (int corner = 0; corner < 3; ++corner)
      sums[static_cast<size_t>(triangle[corner])] += meshCornerWeight(points, corner, weighting) * m_faceNormals[t];
  }
  for (Eigen::Vector3d& sum : sums) {
    const double length = sum.norm();
    // The sum is also zero when the adjacent normals cancel out, as with two equal triangles
    // facing opposite ways.
    sum = length > 0.0 ? Eigen::Vector3d(sum / length) : Eigen::Vector3d::Zero();
  }
  m_vertexNormals = std::move(sums);
}

}  // namespace Velkaron
