#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"

#include <map>
#include <string>

namespace Velkaron::GL {

class Texture;

/// A framebuffer object with texture attachments.
///
/// Attachments are given as a colour attachment index (0 for GL_COLOR_ATTACHMENT0, ...) or as
/// a GL attachment enum (GL_COLOR_ATTACHMENTi, GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT,
/// GL_DEPTH_STENCIL_ATTACHMENT). Attaching does not bind; the framebuffer belongs to the
/// context that created it.
class VELKARON_GL_EXPORT Framebuffer {
public:
  /// Throws std::runtime_error without a current context.
  Framebuffer();
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;

  GLuint id() const { return m_id; }

  /// Binds as draw and read framebuffer.
  void bind() const;
  /// Binds as bind() does and returns a guard that rebinds the previous framebuffers when it
  /// goes out of scope.
  [[nodiscard]] StateGuard guardedBind() const;

  /// Attaches mip level `level` of `texture` (all layers of a 3D texture or 2D array).
  /// Throws std::invalid_argument for a level the texture lacks or an unknown attachment.
  void attach(const Texture& texture, int attachment = 0, int level = 0);
  /// Attaches one slice of a 3D texture or one layer of a 2D array.
  /// Throws std::invalid_argument for a layer or level the texture lacks.
  void attachLayer(const Texture& texture, int attachment, int layer, int level = 0);
  void detach(int attachment);
  void detachAll();
  /// Draws into every attached colour attachment, in index order (GL_NONE for gaps).
  void setDrawBuffers();

  bool isComplete() const;
  /// Throws std::runtime_error naming the framebuffer status when it is not complete.
  void checkComplete() const;

private:
  static GLenum attachmentEnum(int attachment);

  GLuint m_id = 0;
  std::map<GLenum, GLuint> m_attachments;  // attachment point -> texture name
};

}  // namespace Velkaron::GL
