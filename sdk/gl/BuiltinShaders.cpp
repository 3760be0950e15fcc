#include "sdk/gl/BuiltinShaders.h"

namespace Velkaron::GL {

namespace {

// Covers the viewport with GL::FullscreenSquare (attribute 0: position in -1..1).
constexpr const char* fullscreenVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
void main() {
  gl_Position = vec4(in_position, 1.0);
}
)";

// Writes one slice of an explicit mask. The mask include is defined by the program under the
// name "mask" (GlMask contract); the target is an unsigned normalised 8-bit image, so the
// mask value v is written as v / 255 to store the byte v.
constexpr const char* explicitMaskFrag = R"(#version 450 core
uniform float u_slice;
out vec4 out_mask;
void main() {
  float value = mask_maskValue(vec3(gl_FragCoord.xy, u_slice + 0.5), vec4(0.0));
  out_mask = vec4(clamp(value, 0.0, 255.0) / 255.0, 0.0, 0.0, 1.0);
}
)";

// Programs anywhere may name these sources, so they are served from the moment the library
// is loaded.
[[maybe_unused]] const BuiltinShaders& registeredAtLoad = BuiltinShaders::instance();

}  // namespace

const BuiltinShaders& BuiltinShaders::instance() {
  // Never destroyed: programs may be built until the process ends.
  static const BuiltinShaders* shaders = [] {
    const auto* s = new BuiltinShaders();
    Resource::addRepository(s);
    return s;
  }();
  return *shaders;
}

BuiltinShaders::BuiltinShaders() {
  m_sources = {{"Fullscreen.vert", fullscreenVert}, {"ExplicitMask.frag", explicitMaskFrag}};
}

bool BuiltinShaders::contains(const std::string_view& name) const {
  return m_sources.find(name) != m_sources.end();
}

std::optional<ByteBuffer> BuiltinShaders::query(const std::string_view& name) const {
  const auto it = m_sources.find(name);
  if (it == m_sources.end())
    return std::nullopt;
  return ByteBuffer(ByteBufferView(it->second.data(), it->second.size()));
}

}  // namespace Velkaron::GL
