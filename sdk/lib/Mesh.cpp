#include "sdk/lib/Mesh.h"

#include <Eigen/Geometry>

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

Mesh::~Mesh() { emitDeleted(); }

void Mesh::computeFaceNormals() {
  m_faceNormals.clear();
  m_faceNormals.reserve(m_triangles.size());
  for (const Eigen::Vector3i& t : m_triangles) {
    const Eigen::Vector3d& a = m_vertices[static_cast<size_t>(t[0])];
    const Eigen::Vector3d cross =
        (m_vertices[static_cast<size_t>(t[1])] - a).cross(m_vertices[static_cast<size_t>(t[2])] - a);
    const double length = cross.norm();
    m_faceNormals.push_back(length > 0.0 ? Eigen::Vector3d(cross / length) : Eigen::Vector3d::Zero());
  }
}

}  // namespace Velkaron
