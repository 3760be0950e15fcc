/*
 * Keeps GLSL sources for the GL tests in memory and serves them by name through the resource
 * system. instance() creates and registers the one repository; lookups then go through contains()
 * and query(), while set() adds or replaces entries. All of them work on the same map without a
 * lock, so set() must not run while another thread reads.
 */
#include "tests/sdk/gl/TestShaders.h"

namespace Velkaron::Testing {

namespace {

// Passes the square's texture coordinate on.
constexpr const char* squareVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_texCoord;
out vec2 v_texCoord;
void main() {
  v_texCoord = in_texCoord;
  gl_Position = vec4(in_position, 1.0);
}
)";

// Writes a pattern from the pixel position, so exact bytes are known per pixel.
constexpr const char* patternFrag = R"(#version 450 core
uniform float u_scale;
uniform vec2 u_blueAlpha;
out vec4 color;
void main() {
  color = vec4(floor(gl_FragCoord.xy) * u_scale / 255.0, u_blueAlpha);
}
)";

constexpr const char* valueFrag = R"(#version 450 core
uniform vec4 u_value;
out vec4 color;
void main() { color = u_value; }
)";

// The fixed binding makes the sampler read texture unit 0 without a uniform being set. One
// coordinate serves all pixels, so the whole target gets a single sample.
constexpr const char* sampleFrag = R"(#version 450 core
layout(binding = 0) uniform sampler2D u_texture;
uniform vec2 u_coordinate;
out vec4 color;
void main() { color = texture(u_texture, u_coordinate); }
)";

// Defines select the channel, the includes provide the value: Common includes Helper, which
// includes Common again, and the main file includes Common twice.
constexpr const char* definesFrag = R"(#version 450 core
#include "Test/Common.glh"
#include "Test/Common.glh"   // a second time: must be skipped
out vec4 color;
void main() {
#ifdef RED_ONLY
  color = vec4(commonValue() * SCALE, 0.0, 0.0, 1.0);
#else
  color = vec4(0.0, commonValue(), 0.0, 1.0);
#endif
}
)";

// Helper has to be expanded ahead of the function, because GLSL needs helperValue() declared
// before its use. The result is 0.125 * 2 = 0.25.
constexpr const char* commonGlh = R"(#include "Test/Helper.glh"
float commonValue() { return helperValue() * 2.0; }
)";

// Common is already being expanded when this include is met, so it has to be skipped; following it
// again would never end.
constexpr const char* helperGlh = R"(#include "Test/Common.glh"
float helperValue() { return 0.125; }
)";

// Copies every argument into a storage buffer, matrices column by column.
constexpr const char* argumentsComp = R"(#version 450 core
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Result { float values[]; };
uniform int u_int;
uniform float u_float;
uniform float u_double;
uniform bool u_bool;
uniform vec2 u_v2f;
uniform vec3 u_v3f;
uniform vec4 u_v4f;
uniform vec2 u_v2d;
uniform vec3 u_v3d;
uniform vec4 u_v4d;
uniform ivec2 u_v2i;
uniform ivec3 u_v3i;
uniform ivec4 u_v4i;
uniform mat3 u_m3d;
uniform mat4 u_m4f;
uniform mat4 u_m4d;
int k = 0;
void put(float v) { values[k++] = v; }
void main() {
  put(float(u_int)); put(u_float); put(u_double); put(u_bool ? 1.0 : 0.0);
  for (int i = 0; i < 2; ++i) put(u_v2f[i]);
  for (int i = 0; i < 3; ++i) put(u_v3f[i]);
  for (int i = 0; i < 4; ++i) put(u_v4f[i]);
  for (int i = 0; i < 2; ++i) put(u_v2d[i]);
  for (int i = 0; i < 3; ++i) put(u_v3d[i]);
  for (int i = 0; i < 4; ++i) put(u_v4d[i]);
  for (int i = 0; i < 2; ++i) put(float(u_v2i[i]));
  for (int i = 0; i < 3; ++i) put(float(u_v3i[i]));
  for (int i = 0; i < 4; ++i) put(float(u_v4i[i]));
  for (int c = 0; c < 3; ++c) for (int r = 0; r < 3; ++r) put(u_m3d[c][r]);
  for (int c = 0; c < 4; ++c) for (int r = 0; r < 4; ++r) put(u_m4f[c][r]);
  for (int c = 0; c < 4; ++c) for (int r = 0; r < 4; ++r) put(u_m4d[c][r]);
}
)";

}  // namespace

TestShaders& TestShaders::instance() {
  // The initialiser of a function-local static runs once, even with several threads calling, so
  // the repository is registered a single time. Nothing here deletes the object, which keeps
  // references to it usable during static destruction.
  static TestShaders* shaders = [] {
    auto* s = new TestShaders();
    Resource::addRepository(s);
    return s;
  }();
  return *shaders;
}

TestShaders::TestShaders() {
  // Keys carry no "Test/" prefix; that part is the repository's name().
  m_sources = {{"Square.vert", squareVert},   {"Pattern.frag", patternFrag}, {"Value.frag", valueFrag},
               {"Sample.frag", sampleFrag},   {"Defines.frag", definesFrag}, {"Common.glh", commonGlh},
               {"Helper.glh", helperGlh},     {"Arguments.comp", argumentsComp}};
}

bool TestShaders::contains(const std::string_view& name) const {
  // The map's transparent comparator lets find() take the string_view without building a
  // std::string.
  return m_sources.find(name) != m_sources.end();
}

// An unknown name gives nullopt, which differs from a source that exists but is empty.
std::optional<ByteBuffer> TestShaders::query(const std::string_view& name) const {
  const auto it = m_sources.find(name);
  if (it == m_sources.end())
    return std::nullopt;
  return ByteBuffer(ByteBufferView(it->second));
}

// The change lasts for the rest of the process: a test that replaces a built-in name such as
// Square.vert changes it for the tests after it too.
void TestShaders::set(const std::string& name, std::string source) {
  m_sources[name] = std::move(source);
}

}  // namespace Velkaron::Testing
