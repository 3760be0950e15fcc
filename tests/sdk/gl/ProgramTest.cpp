#include "sdk/gl/Buffer.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/TestShaders.h"
#include "tests/support/GlTestContext.h"

#include <gmock/gmock.h>

#include <array>
#include <stdexcept>
#include <vector>

using namespace Velkaron;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

class ProgramTest : public Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    Testing::TestShaders::instance();
  }

  // Draws the square with `program` into a new RGBA32F target and returns its pixels.
  std::vector<float> renderFloat(GL::Program& program, int width, int height) {
    GL::Texture target(GL_TEXTURE_2D, GL_RGBA32F, width, height);
    render(program, target);
    std::vector<float> pixels(static_cast<size_t>(width * height * 4));
    target.download(GL_RGBA, GL_FLOAT, pixels.data(), pixels.size() * sizeof(float));
    return pixels;
  }

  void render(GL::Program& program, const GL::Texture& target) {
    GL::Framebuffer framebuffer;
    framebuffer.attach(target, 0);
    framebuffer.setDrawBuffers();
    framebuffer.checkComplete();
    auto bound = framebuffer.guardedBind();
    GL::StateGuard state(GL::StateGuard::State::Viewport | GL::StateGuard::State::Program);
    glViewport(0, 0, target.width(), target.height());
    program.enable();
    GL::FullscreenSquare().drawFilled();
    program.disable();
  }

  std::string errorOf(const std::function<void()>& build) {
    try {
      build();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error was thrown";
    return {};
  }
};

TEST_F(ProgramTest, RendersResourceShadersIntoFramebufferWithExactPixels) {
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/Pattern.frag");
  program->setArgument("u_scale", 10.0);
  program->setArgument("u_blueAlpha", Eigen::Vector2f(153.f / 255.f, 1.f));

  // An odd width: rows of 7 * 4 bytes, read back tightly packed.
  constexpr int width = 7, height = 3;
  GL::Texture target(GL_TEXTURE_2D, GL_RGBA8, width, height);
  render(*program, target);
  std::vector<uint8_t> pixels(width * height * 4);
  target.download(GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(), pixels.size());

  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &pixels[static_cast<size_t>((y * width + x) * 4)];
      EXPECT_EQ(p[0], x * 10) << x << "," << y;
      EXPECT_EQ(p[1], y * 10) << x << "," << y;
      EXPECT_EQ(p[2], 153);
      EXPECT_EQ(p[3], 255);
    }
}

TEST_F(ProgramTest, DefinesFollowVersionLineAndIncludesResolveOnce) {
  // Without defines the green branch runs; with them the red one, scaled by a define value.
  const auto plain = renderFloat(*GL::Program::createVertexFragment("Test/Square.vert", "Test/Defines.frag"), 1, 1);
  EXPECT_EQ(plain, (std::vector<float>{0.f, 0.25f, 0.f, 1.f}));

  const auto defined = renderFloat(
      *GL::Program::createVertexFragment("Test/Square.vert", "Test/Defines.frag", "#define RED_ONLY\n#define SCALE 2.0"),
      1, 1);
  EXPECT_EQ(defined, (std::vector<float>{0.5f, 0.f, 0.f, 1.f}));
}

TEST_F(ProgramTest, CompileErrorNamesShaderAndFileOfTheLine) {
  auto& shaders = Testing::TestShaders::instance();
  shaders.set("Broken.frag", "#version 450 core\nout vec4 color;\n\nvoid main() { color = vec4(1.0) }\n");
  const std::string direct =
      errorOf([] { GL::Program::createVertexFragment("Test/Square.vert", "Test/Broken.frag", "#define A\n#define B\n"); });
  // Line 4 of the file, although two define lines went in before it.
  EXPECT_THAT(direct, AllOf(HasSubstr("Compiling shader \"Test/Broken.frag\" failed"), HasSubstr("0:4("),
                            HasSubstr("0 = \"Test/Broken.frag\"")));

  shaders.set("BrokenInclude.glh", "float f() {\n  return undefinedName;\n}\n");
  shaders.set("UsesBroken.frag", "#version 450 core\n#include \"Test/BrokenInclude.glh\"\nout vec4 c;\nvoid main() { c = vec4(f()); }\n");
  const std::string included = errorOf([] { GL::Program::createVertexFragment("Test/Square.vert", "Test/UsesBroken.frag"); });
  EXPECT_THAT(included, AllOf(HasSubstr("\"Test/UsesBroken.frag\""), HasSubstr("1:2("), HasSubstr("undefinedName"),
                              HasSubstr("1 = \"Test/BrokenInclude.glh\"")));
}

TEST_F(ProgramTest, MissingSourcesAndLinkErrorsAreNamed) {
  EXPECT_THAT(errorOf([] { GL::Program::createVertexFragment("Test/Square.vert", "Test/Nowhere.frag"); }),
              HasSubstr("Shader \"Test/Nowhere.frag\" is not in the resource system"));

  Testing::TestShaders::instance().set("MissingInclude.frag",
                                       "#version 450 core\n#include \"Test/Gone.glh\"\nvoid main() {}\n");
  EXPECT_THAT(errorOf([] { GL::Program::createVertexFragment("Test/Square.vert", "Test/MissingInclude.frag"); }),
              HasSubstr("Shader \"Test/MissingInclude.frag\": its include \"Test/Gone.glh\" is not in the resource system"));

  // The fragment shader reads an input the vertex shader never writes.
  Testing::TestShaders::instance().set(
      "Unmatched.frag", "#version 450 core\nin vec3 v_nowhere;\nout vec4 c;\nvoid main() { c = vec4(v_nowhere, 1.0); }\n");
  EXPECT_THAT(errorOf([] { GL::Program::createVertexFragment("Test/Square.vert", "Test/Unmatched.frag"); }),
              AllOf(HasSubstr("Linking program \"Test/Square.vert\" + \"Test/Unmatched.frag\" failed"),
                    HasSubstr("v_nowhere")));
}

TEST_F(ProgramTest, ArgumentsOfEveryTypeReachTheShader) {
  auto program = GL::Program::createCompute("Test/Arguments.comp");
  Eigen::Matrix3d m3;
  m3 << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  Eigen::Matrix4f m4f;
  Eigen::Matrix4d m4d;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      m4f(r, c) = static_cast<float>(10 * r + c);
      m4d(r, c) = -(10.0 * r + c) - 0.5;
    }
  program->setArgument("u_int", -7);
  program->setArgument("u_float", 1.5f);
  program->setArgument("u_double", 2.25);
  program->setArgument("u_bool", true);
  program->setArgument("u_v2f", Eigen::Vector2f(1, 2));
  program->setArgument("u_v3f", Eigen::Vector3f(3, 4, 5));
  program->setArgument("u_v4f", Eigen::Vector4f(6, 7, 8, 9));
  program->setArgument("u_v2d", Eigen::Vector2d(-1, -2));
  program->setArgument("u_v3d", Eigen::Vector3d(-3, -4, -5));
  program->setArgument("u_v4d", Eigen::Vector4d(-6, -7, -8, -9));
  program->setArgument("u_v2i", Eigen::Vector2i(11, 12));
  program->setArgument("u_v3i", Eigen::Vector3i(13, 14, 15));
  program->setArgument("u_v4i", Eigen::Vector4i(16, 17, 18, -19));
  program->setArgument("u_m3d", m3);
  program->setArgument("u_m4f", m4f);
  program->setArgument("u_m4d", m4d);
  // Names that are no active uniform are ignored without a GL error.
  program->setArgument("u_notInTheShader", 3.0f);
  program->setArgument("u_notInTheShader", Eigen::Matrix4d::Identity().eval());
  GL::throwOnGlError("setting arguments");

  std::vector<float> expected = {-7, 1.5f, 2.25f, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, -3, -4, -5, -6, -7, -8, -9,
                                 11, 12, 13, 14, 15, 16, 17, 18, -19};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      expected.push_back(static_cast<float>(m3(r, c)));
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      expected.push_back(m4f(r, c));
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      expected.push_back(static_cast<float>(m4d(r, c)));

  GL::ShaderStorageBuffer result(GL_DYNAMIC_READ);
  result.allocateBuffer(expected.size() * sizeof(float));
  result.bindBase(0);
  program->enable();
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  program->disable();
  std::vector<float> values(expected.size());
  result.download(0, values.size() * sizeof(float), values.data());
  EXPECT_EQ(values, expected);
}

// An image written and one read through image units: every voxel of the output takes the input
// voxel's value plus its own z, so each layer and each unit is seen to be bound.
TEST_F(ProgramTest, ComputeProgramsBindImagesAndDispatch) {
  Testing::TestShaders::instance().set("CopyLayers.comp", R"(#version 450 core
layout(local_size_x = 4, local_size_y = 4, local_size_z = 1) in;
layout(r8) uniform readonly image3D u_in;
layout(r8) uniform writeonly image3D u_out;
void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  imageStore(u_out, p, vec4(imageLoad(u_in, p).r + float(p.z) / 255.0));
}
)");
  auto program = GL::Program::createCompute("Test/CopyLayers.comp");
  TypedImage<uint8_t> values(8, 4, 3);
  for (size_t v = 0; v < values.valueCount(); ++v)
    values.pointer()[v] = static_cast<uint8_t>(10 + v);
  GlImage input(values);
  GlImage output(PixelType::UByte, 8, 4, 3);
  program->enable();
  EXPECT_EQ(program->bindImage("u_in", input.texture(), GL_READ_ONLY), 0);
  EXPECT_EQ(program->bindImage("u_out", output.texture(), GL_WRITE_ONLY), 1);
  EXPECT_THROW(program->dispatchCompute(Eigen::Vector3i(2, 0, 3)), std::invalid_argument);
  program->dispatchCompute(Eigen::Vector3i(2, 1, 3));
  program->unbindImages();
  program->disable();
  GL::memoryBarrier();
  const auto result = output.download();
  const auto& bytes = static_cast<const TypedImage<uint8_t>&>(*result);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(bytes.at(x, y, z), values.at(x, y, z) + z) << x << " " << y << " " << z;
}

}  // namespace
