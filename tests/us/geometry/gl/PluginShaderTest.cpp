/*
 * Puts the shaders of the geometry GPU tests into the resource system for the duration of a test
 * suite. SetUpTestSuite registers the plug-in's repository and a small in-memory one, and programs
 * then find their sources by repository name and file name.
 */
#include "PluginShaderTest.h"

#include "sdk/core/ResourceRepository.h"
#include "us/plugin/Repository_VelkaronUS.h"

#include <map>

namespace Velkaron::US::Testing {

namespace {

// The transform_ functions and u_transformPrescanSize are not declared here; they come from the
// program definition of the transform under test.
constexpr const char* evaluateFrag = R"(#version 450 core
layout(binding = 0) uniform sampler2D u_points;
uniform int u_mode;
out vec4 result;
void main() {
  vec2 point = texelFetch(u_points, ivec2(gl_FragCoord.xy), 0).xy;
  if (u_mode == 0)
    result = vec4(transform_prescanToFrame(point), 0.0, 1.0);
  else if (u_mode == 1)
    result = vec4(transform_frameToPrescan(point), 0.0, 1.0);
  else
    result = vec4(u_transformPrescanSize, 0.0, 1.0);
}
)";

class TestShaders : public Resource::Repository {
public:
  TestShaders() : m_sources{{"Evaluate.frag", evaluateFrag}} {}
  // Registration passes a raw pointer, so the object withdraws it before it is destroyed.
  ~TestShaders() override { Resource::removeRepository(this); }
  std::string name() const override { return "GeometryGlTest"; }
  bool contains(const std::string_view& name) const override { return m_sources.count(std::string(name)) > 0; }
  std::optional<ByteBuffer> query(const std::string_view& name) const override {
    const auto it = m_sources.find(std::string(name));
    if (it == m_sources.end())
      return std::nullopt;
    return ByteBuffer(ByteBufferView(it->second));
  }

private:
  std::map<std::string, std::string> m_sources;
};

std::unique_ptr<Repository_VelkaronUS> pluginShaders;
std::unique_ptr<TestShaders> testShaders;

}  // namespace

void PluginShaderTest::SetUpTestSuite() {
  pluginShaders = std::make_unique<Repository_VelkaronUS>();
  Resource::addRepository(pluginShaders.get());
  testShaders = std::make_unique<TestShaders>();
  Resource::addRepository(testShaders.get());
}

void PluginShaderTest::TearDownTestSuite() {
  testShaders.reset();
  pluginShaders.reset();
}

}  // namespace Velkaron::US::Testing
