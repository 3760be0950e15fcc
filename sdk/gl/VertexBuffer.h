#pragma once

#include "sdk/gl/Buffer.h"
#include "sdk/gl/GlExport.h"
#include "sdk/gl/Primitive.h"

#include <Eigen/Core>

#include <map>
#include <vector>

namespace Velkaron::GL {

/// A buffer of vertices with up to two float attributes, stored one after the other: first
/// every position (attribute 0, three floats), then every value of attribute 1 (two, three
/// or four floats, "texture coordinates"), so a caller may overwrite the first
/// vertexCount() * 12 bytes to move the vertices and keep attribute 1.
///
/// draw() needs no vertex array of the caller's: the buffer keeps one per GL context it is
/// drawn in (vertex arrays cannot be shared between contexts). Attributes 2 and above are
/// left to the caller (constant attributes with glVertexAttrib*).
class VELKARON_GL_EXPORT VertexBuffer : public Buffer {
public:
  /// `usage` is the GL usage hint (GL_STATIC_DRAW, GL_STREAM_DRAW, ...). Throws
  /// std::runtime_error without a current context.
  explicit VertexBuffer(GLenum usage = GL_STATIC_DRAW);
  ~VertexBuffer() override;

  /// Replaces the content. `attribute1` is empty or holds one value per position (else
  /// std::invalid_argument). Reallocates only when the size changes.
  void setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector2f>& attribute1 = {});
  void setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3f>& attribute1);
  void setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector4f>& attribute1);

  int vertexCount() const { return m_vertexCount; }
  /// Floats per value of attribute 1; 0 when there is none.
  int attribute1Components() const { return m_attribute1Components; }
  /// Byte offset of attribute 1 in the buffer (vertexCount() * 12).
  size_t attribute1Offset() const { return static_cast<size_t>(m_vertexCount) * 3 * sizeof(float); }

  /// Feeds attribute 0 (and attribute 1 when there is one) of the vertex array `array` from
  /// this buffer, laid out as above; attribute 1 is disabled when there is none.
  void attachTo(GLuint array) const;

  /// Draws all vertices (or `count` from `first`) with the program in use. The vertex array
  /// binding of the context is kept. Throws std::out_of_range for a range beyond the
  /// vertices.
  void draw(Primitive primitive) const;
  void draw(Primitive primitive, int first, int count) const;

private:
  template <typename V>
  void setDataImpl(const std::vector<Eigen::Vector3f>& positions, const std::vector<V>& attribute1);
  GLuint vertexArrayOfCurrentContext() const;

  int m_vertexCount = 0;
  int m_attribute1Components = 0;
  mutable std::map<const void*, GLuint> m_vertexArrays;  // per GL context
  mutable int m_layoutVersion = 0;
  mutable std::map<const void*, int> m_vertexArrayLayout;  // layout version each array was set up for
};

}  // namespace Velkaron::GL
