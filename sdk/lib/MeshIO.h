#pragma once

#include "sdk/lib/LibExport.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace Velkaron {

class Mesh;

/// Reads and writes meshes as Wavefront OBJ text files (".obj").
///
/// Written: one "v x y z" line per vertex with the shortest decimal form that reads back to
/// the same double, then one "f a b c" line per triangle (indices from 1). Nothing else: the
/// file reads back into a mesh with the same vertices and triangles.
///
/// Read: "v" lines (the first three numbers; a weight or colour after them is ignored) and "f"
/// lines of three or more corners, each "i", "i/t", "i//n" or "i/t/n" where only the vertex
/// index i counts (from 1; negative counts back from the last vertex read so far). A face of
/// more than three corners becomes a fan of triangles around its first corner. Comments and
/// every other statement (texture coordinates, normals, groups, materials, lines) are skipped.
/// A malformed number, a corner index 0 or outside the vertices, a face of fewer than three
/// or more than kMaxFaceCorners corners or a file without vertices throws std::runtime_error
/// naming the file and the line.
class VELKARON_LIB_EXPORT MeshIO {
public:
  static constexpr const char* kExtension = ".obj";
  /// The most corners one face may have; far beyond any real polygon, and it keeps a single
  /// face line from growing the triangle fan without bound.
  static constexpr int kMaxFaceCorners = 1 << 16;

  /// Throws std::runtime_error naming the file when it cannot be read (a folder, FIFO or
  /// device is refused before it is opened) or is malformed.
  static std::unique_ptr<Mesh> readObj(const std::string& path);
  /// Reads OBJ text from a stream; `source` names it in error messages.
  static std::unique_ptr<Mesh> readObj(std::istream& in, const std::string& source);

  /// Writes the file so that it is either the complete new mesh or left as it was; throws
  /// std::runtime_error naming the file when it cannot be written.
  static void writeObj(const Mesh& mesh, const std::string& path);
  static void writeObj(const Mesh& mesh, std::ostream& out);
};

}  // namespace Velkaron
