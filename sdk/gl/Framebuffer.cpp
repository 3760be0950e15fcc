/*
 * Edits a framebuffer object by name, so attaching, detaching and choosing draw buffers leave the
 * current binding alone. Each attach checks its arguments, makes the GL call, checks for errors
 * and only then records the point in m_attachments. detachAll() and setDrawBuffers() work from
 * that map, so attachments made by direct GL calls are unknown to them. After attaching colour
 * textures beyond index 0, call setDrawBuffers() before drawing, since a new framebuffer draws to
 * attachment 0 alone.
 */
#include "sdk/gl/Framebuffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Texture.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace Velkaron::GL {

namespace {

std::string statusText(GLenum status) {
  switch (status) {
    case GL_FRAMEBUFFER_COMPLETE: return "GL_FRAMEBUFFER_COMPLETE";
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT (an attachment cannot be rendered to)";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT (nothing is attached)";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:
      return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER (a draw buffer has no attachment)";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:
      return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER (the read buffer has no attachment)";
    case GL_FRAMEBUFFER_UNSUPPORTED:
      return "GL_FRAMEBUFFER_UNSUPPORTED (the combination of formats is not supported)";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS:
      return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS (layered and single-layer attachments are mixed)";
    // Also covers 0, which GL returns when the status query itself fails.
    default: return fmt::format("status 0x{:04x}", status);
  }
}

// The 32 colour enums are consecutive and GL_DEPTH_ATTACHMENT comes right after them, so the upper
// bound must stay exclusive.
bool isColorAttachment(GLenum attachment) {
  return attachment >= GL_COLOR_ATTACHMENT0 && attachment < GL_COLOR_ATTACHMENT0 + 32;
}

}  // namespace

Framebuffer::Framebuffer() {
  requireCurrentContext("Framebuffer creation");
  glCreateFramebuffers(1, &m_id);
}

Framebuffer::~Framebuffer() {
  // Deleting needs a current context; without one the GL call is skipped.
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteFramebuffers(1, &m_id);
}

void Framebuffer::bind() const {
  glBindFramebuffer(GL_FRAMEBUFFER, m_id);
}

StateGuard Framebuffer::guardedBind() const {
  // The guard has to exist before bind(), or it would save this framebuffer instead of the
  // previous one.
  StateGuard guard(StateGuard::State::Framebuffer);
  bind();
  return guard;
}

GLenum Framebuffer::attachmentEnum(int attachment) {
  // Indices and enums can share one int because the GL values lie far above 31: 1 and
  // GL_COLOR_ATTACHMENT1 give the same point. A negative number matches neither form and throws.
  if (attachment >= 0 && attachment < 32)
    return GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachment);
  const auto value = static_cast<GLenum>(attachment);
  if (isColorAttachment(value) || value == GL_DEPTH_ATTACHMENT || value == GL_STENCIL_ATTACHMENT ||
      value == GL_DEPTH_STENCIL_ATTACHMENT)
    return value;
  throw std::invalid_argument(fmt::format("Framebuffer: 0x{:x} is no attachment", attachment));
}

void Framebuffer::attach(const Texture& texture, int attachment, int level) {
  const GLenum point = attachmentEnum(attachment);
  if (level < 0 || level >= texture.levels())
    throw std::invalid_argument(fmt::format("Framebuffer: the texture has no level {}", level));
  // Reads away an error left by earlier calls, so that the check below does not blame this
  // attachment for it.
  glGetError();
  glNamedFramebufferTexture(m_id, point, texture.id(), level);
  throwOnGlError("Framebuffer attach");
  // Only the texture's name is kept, not ownership, so the caller keeps the texture alive while it
  // is attached. Attaching to the same point again replaces the entry.
  m_attachments[point] = texture.id();
}

void Framebuffer::attachLayer(const Texture& texture, int attachment, int layer, int level) {
  const GLenum point = attachmentEnum(attachment);
  if (texture.target() != GL_TEXTURE_3D && texture.target() != GL_TEXTURE_2D_ARRAY)
    throw std::invalid_argument("Framebuffer: only 3D textures and 2D arrays have layers");
  if (level < 0 || level >= texture.levels())
    throw std::invalid_argument(fmt::format("Framebuffer: the texture has no level {}", level));
  // A 3D texture loses slices with each level: with 8 at level 0 and 4 at level 1, layer 5 is
  // valid only at level 0.
  if (layer < 0 || layer >= texture.depth(level))
    throw std::invalid_argument(
        fmt::format("Framebuffer: layer {} is outside the texture's {} layers at level {}", layer, texture.depth(level), level));
  glGetError();
  glNamedFramebufferTextureLayer(m_id, point, texture.id(), level, layer);
  throwOnGlError("Framebuffer attachLayer");
  m_attachments[point] = texture.id();
}

void Framebuffer::detach(int attachment) {
  const GLenum point = attachmentEnum(attachment);
  // Texture name 0 detaches; a point with nothing recorded passes through without effect on the
  // map.
  glNamedFramebufferTexture(m_id, point, 0, 0);
  m_attachments.erase(point);
}

void Framebuffer::detachAll() {
  for (const auto& [point, name] : m_attachments)
    glNamedFramebufferTexture(m_id, point, 0, 0);
  m_attachments.clear();
}

void Framebuffer::setDrawBuffers() {
  std::vector<GLenum> buffers;
  for (const auto& [point, name] : m_attachments) {
    if (!isColorAttachment(point))
      continue;
    // The map is sorted by enum, so colour points arrive in rising order. Padding keeps fragment
    // output i on attachment i: attachments 0 and 2 give {0, GL_NONE, 2}.
    while (GL_COLOR_ATTACHMENT0 + buffers.size() < point)
      buffers.push_back(GL_NONE);
    buffers.push_back(point);
  }
  // With depth or stencil alone, one GL_NONE entry turns colour output off.
  if (buffers.empty())
    buffers.push_back(GL_NONE);
  glNamedFramebufferDrawBuffers(m_id, static_cast<GLsizei>(buffers.size()), buffers.data());
}

bool Framebuffer::isComplete() const {
  return glCheckNamedFramebufferStatus(m_id, GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void Framebuffer::checkComplete() const {
  const GLenum status = glCheckNamedFramebufferStatus(m_id, GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE)
    throw std::runtime_error(fmt::format("Framebuffer {} is incomplete: {}", m_id, statusText(status)));
}

}  // namespace Velkaron::GL
