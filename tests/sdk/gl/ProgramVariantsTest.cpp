/*
 * Tests how shader programs are specialised by define text and includes, how a cache keeps and
 * drops such variants, and how images and storage buffers reach a program. SetUp() puts the shader
 * sources into the in-memory repository, base() builds the plain program from them, and render()
 * draws a program into a small float target and returns one pixel. As the pieces of the variant
 * shader add different amounts to red, the number read back tells which of them were compiled in.
 * Uniforms belong to the program, so setIncludeArguments() has to run before the render() that
 * relies on it.
 */
#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/Buffer.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/GlProgramIncludeManager.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/TestShaders.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace Velkaron;

namespace {

// Writes the sum of what the defines and includes contribute, so each variant renders its own
// value: 1 per DEFINE_ONE, 10 per DEFINE_TEN, the include's uniform when present.
constexpr const char* variantFrag = R"(#version 450 core
out vec4 color;
void main() {
  float value = 0.0;
#ifdef DEFINE_ONE
  value += 1.0;
#endif
#ifdef DEFINE_TEN
  value += 10.0;
#endif
#ifdef IMAGE_EXTRA
  value += extra_value();
#endif
#ifdef IMAGE_MASK
  value += 1000.0 * mask_maskValue(vec3(gl_FragCoord.xy, 0.5), vec4(0.0));
#endif
  color = vec4(value, 0.0, 0.0, 1.0);
}
)";

// INCLUDE_NAME stands for the name the include is entered under. With "extra" the text must turn
// into extra_value(), which variantFrag calls, and extraOffset, which OffsetInclude sets.
constexpr const char* offsetGlh = R"(uniform float INCLUDE_NAMEOffset;
float INCLUDE_NAME_value() { return INCLUDE_NAMEOffset; }
)";

// Both parameters are ignored, so a mask built on this gives the same value at each pixel and the
// rendered sum can be computed by hand.
constexpr const char* constantMaskGlh = R"(uniform float INCLUDE_NAMEConstant;
float INCLUDE_NAME_maskValue(vec3 pixel, vec4 value) { return INCLUDE_NAMEConstant; }
)";

// Samples two images and a caller-bound texture at a fixed unit.
constexpr const char* threeImagesFrag = R"(#version 450 core
uniform sampler2D first;
uniform sampler2D second;
uniform sampler2D callers;
out vec4 color;
void main() {
  color = vec4(texture(first, vec2(0.5)).r, texture(second, vec2(0.5)).r, texture(callers, vec2(0.5)).r, 1.0);
}
)";

// Reads two storage blocks.
constexpr const char* blocksFrag = R"(#version 450 core
layout(std430) readonly buffer _first { float firstValues[]; };
layout(std430) readonly buffer _second { float secondValues[]; };
out vec4 color;
void main() {
  color = vec4(firstValues[1], secondValues[2], 0.0, 1.0);
}
)";

class OffsetInclude : public GL::AbstractInclude {
public:
  // The first base argument is the macro variantFrag tests before it calls extra_value(); the
  // second is the path of the source SetUp() stores as Offset.glh.
  explicit OffsetInclude(float offset) : AbstractInclude("IMAGE_EXTRA", "Test/Offset.glh"), m_offset(offset) {}
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int = 0) const override {
    // The prefix must be the name used when the program was requested: "extra" gives
    // "extraOffset", the uniform in the expanded include.
    program.setArgument(prefix + "Offset", m_offset);
    return 0;
  }

private:
  float m_offset;
};

// GL counterpart of ConstantMask. The value travels as a uniform and is not part of the shader
// text, so masks with different values can share one program.
class ConstantGlMask : public GlMask {
public:
  explicit ConstantGlMask(float value) : GlMask("Test/ConstantMask.glh"), m_value(value) {}
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int = 0) const override {
    program.setArgument(prefix + "Constant", m_value);
    return 0;
  }

private:
  float m_value;
};

class ConstantMask : public Mask {
public:
  explicit ConstantMask(float value) : m_gl(value) {}
  // The CPU side answers 1 for any voxel and does not follow the GL value; the tests here look
  // only at what the shader computes.
  uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f&) const override { return 1; }
  bool requiresPixelValue() const override { return false; }
  // Points into this object, so the result is valid only as long as the mask lives.
  const GlMask* glMask() const override { return &m_gl; }

private:
  ConstantGlMask m_gl;
};

class ProgramVariantsTest : public Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure())
      return;
    auto& shaders = Testing::TestShaders::instance();
    // The repository is shared by the whole process; set() replaces entries of the same name, so
    // each test starts from these texts again.
    shaders.set("Variant.frag", variantFrag);
    shaders.set("Offset.glh", offsetGlh);
    shaders.set("ConstantMask.glh", constantMaskGlh);
    shaders.set("ThreeImages.frag", threeImagesFrag);
    shaders.set("Blocks.frag", blocksFrag);
  }

  // Draws the square with `program` into a 2x2 RGBA32F target; returns the first pixel.
  static Eigen::Vector4f render(GL::Program& program) {
    // A float format keeps values such as 510 as they are, where a normalised format would clamp
    // them to 1.
    GL::Texture target(GL_TEXTURE_2D, GL_RGBA32F, 2, 2);
    GL::Framebuffer framebuffer;
    framebuffer.attach(target, 0);
    framebuffer.setDrawBuffers();
    {
      // The inner block ends the lifetime of both guards before the texture is read back.
      auto bound = framebuffer.guardedBind();
      GL::StateGuard state(GL::StateGuard::State::Viewport | GL::StateGuard::State::Program);
      glViewport(0, 0, 2, 2);
      program.enable();
      GL::InstanceManagerBase::lookup<GL::FullscreenSquare>().drawFilled();
    }
    // 2 x 2 pixels with 4 channels make 16 floats; download() is given the size in bytes, 64.
    std::vector<float> pixels(16);
    target.download(GL_RGBA, GL_FLOAT, pixels.data(), pixels.size() * sizeof(float));
    return Eigen::Vector4f(pixels[0], pixels[1], pixels[2], pixels[3]);
  }

  static std::unique_ptr<GL::Program> base() {
    return GL::Program::createVertexFragment("Test/Square.vert", "Test/Variant.frag", {}, 1);
  }
};

TEST_F(ProgramVariantsTest, VariantsAreBuiltPerDefineTextAndReused) {
  GL::ProgramCache cache(base(), 10);
  // Asking without defines returns the base itself. It takes an entry only once asked for: size()
  // is 3 below with this request, but 1 in the include test, which never makes it.
  const auto plain = cache.getProgram();
  const auto one = cache.getProgram("#define DEFINE_ONE\n");
  // The last define has no newline at its end and must still take effect: 1 + 10 = 11.
  const auto both = cache.getProgram("#define DEFINE_ONE\n#define DEFINE_TEN");
  EXPECT_EQ(plain.get(), &cache.base());
  EXPECT_EQ(render(*plain).x(), 0.f);
  EXPECT_EQ(render(*one).x(), 1.f);
  EXPECT_EQ(render(*both).x(), 11.f);
  EXPECT_EQ(cache.getProgram("#define DEFINE_ONE\n"), one);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(one->defines().find("DEFINE_ONE"), std::string::npos);
}

TEST_F(ProgramVariantsTest, LeastRecentlyUsedVariantIsDroppedBeyondCapacity) {
  GL::ProgramCache cache(base(), 3);
  const auto a = cache.getProgram("#define DEFINE_ONE\n");
  const auto b = cache.getProgram("#define DEFINE_TEN\n");
  const auto c = cache.getProgram("#define DEFINE_ONE\n#define DEFINE_TEN\n");
  EXPECT_EQ(cache.getProgram("#define DEFINE_ONE\n"), a);  // a is now the most recent
  // The define text itself tells variants apart, so a mere comment makes a fourth entry and pushes
  // out b.
  const auto d = cache.getProgram("// fourth\n");
  EXPECT_EQ(cache.size(), 3u);
  // b was the least recently used: asking again builds it anew, the others are kept.
  EXPECT_EQ(cache.getProgram("#define DEFINE_ONE\n"), a);
  // These two lookups also refresh a and c, which leaves d as the oldest entry when b is built
  // again.
  EXPECT_EQ(cache.getProgram("#define DEFINE_ONE\n#define DEFINE_TEN\n"), c);
  const auto bAgain = cache.getProgram("#define DEFINE_TEN\n");
  // b is still held, so its address cannot have been reused and a different pointer proves a new
  // build.
  EXPECT_NE(bAgain, b);
  EXPECT_EQ(render(*bAgain).x(), 10.f);
  // The dropped one still works for whoever holds it.
  EXPECT_EQ(render(*b).x(), 10.f);
  EXPECT_EQ(cache.size(), 3u);
  // Now d was the least recently used one.
  EXPECT_NE(cache.getProgram("// fourth\n"), d);
}

TEST_F(ProgramVariantsTest, IncludesEnterUnderTheirNameAndKindNotObjectSelectsTheVariant) {
  GL::ProgramCache cache(base(), 10);
  const OffsetInclude small(5.f), large(7.f);
  const auto withSmall = cache.getProgram({{&small, "extra"}}, "#define DEFINE_ONE\n");
  const auto withLarge = cache.getProgram({{&large, "extra"}}, "#define DEFINE_ONE\n");
  // Both includes have the same kind and name and thus share one program. Whichever set its
  // arguments last determines the output: 1 + 5 = 6 first, then 1 + 7 = 8.
  EXPECT_EQ(withSmall, withLarge);
  EXPECT_EQ(small.setIncludeArguments(*withSmall, "extra"), 0);
  EXPECT_EQ(render(*withSmall).x(), 6.f);
  large.setIncludeArguments(*withLarge, "extra");
  EXPECT_EQ(render(*withLarge).x(), 8.f);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_THROW(cache.getProgram({{nullptr, "extra"}}, {}), std::invalid_argument);
}

TEST_F(ProgramVariantsTest, ManagerTakesTheImagesMaskAsInclude) {
  GlProgramIncludeManager manager(base(), 10);
  SharedImage unmasked(std::make_unique<TypedImage<uint8_t>>(2, 2));
  SharedImage masked(std::make_unique<TypedImage<uint8_t>>(2, 2));
  masked.setMask(std::make_shared<ConstantMask>(0.5f));

  const auto plain = manager.getProgram(unmasked, "#define DEFINE_TEN\n");
  EXPECT_EQ(render(*plain).x(), 10.f);
  const auto withMask = manager.getProgram(masked, "#define DEFINE_TEN\n");
  EXPECT_NE(withMask, plain);
  // The prefix must be the name the manager enters the mask under, otherwise the uniform is not
  // the one the shader reads.
  EXPECT_EQ(masked.mask()->glMask()->setIncludeArguments(*withMask, GlProgramIncludeManager::maskName), 0);
  // 10 from DEFINE_TEN plus 1000 * 0.5 from the mask.
  EXPECT_EQ(render(*withMask).x(), 510.f);
  EXPECT_EQ(manager.getProgram(masked, "#define DEFINE_TEN\n"), withMask);
  EXPECT_EQ(manager.cache().size(), 2u);
}

TEST_F(ProgramVariantsTest, FailedVariantThrowsAndIsNotKept) {
  GL::ProgramCache cache(base(), 10);
  // The parameter list left open in the second line makes the compilation fail.
  EXPECT_THROW(cache.getProgram("#define DEFINE_ONE garbage(\nvoid broken(\n"), std::runtime_error);
  EXPECT_EQ(cache.size(), 0u);
  // These are the sources base() uses; only the last argument differs, and it is refused as
  // invalid_argument, not as the runtime_error of a failed build.
  EXPECT_THROW(GL::Program::createVertexFragment("Test/Square.vert", "Test/Variant.frag", {}, 2), std::invalid_argument);
}

TEST_F(ProgramVariantsTest, ImageArgumentsGetUnitsOfTheirOwnAboveTheCallersUnits) {
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/ThreeImages.frag");
  // One-texel images with distinct values that a float holds exactly, so each output channel names
  // the image it was sampled from.
  const float a = 0.25f, b = 0.5f, c = 0.75f;
  GlImage first(PixelType::Float, 1, 1, 1, 1, 0, &a);
  GlImage second(PixelType::Float, 1, 1, 1, 1, 0, &b);
  GlImage callers(PixelType::Float, 1, 1, 1, 1, 0, &c);
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);

  // The caller uses unit 0 as includes and plug-in code do; image arguments stay clear of it.
  callers.bind(0);
  program->setArgument("callers", 0);
  // Units are handed out from the top down. With 192 units, "first" gets 191 and "second" 190, far
  // from the caller's unit 0.
  EXPECT_EQ(program->setArgument("first", first), units - 1);
  GL::Sampler nearest;
  nearest.setFiltering(GL_NEAREST, GL_NEAREST);
  EXPECT_EQ(program->setArgument("second", second, nearest), units - 2);
  EXPECT_EQ(program->setArgument("first", first), units - 1);  // same name, same unit

  const Eigen::Vector4f pixel = render(*program);
  EXPECT_FLOAT_EQ(pixel.x(), a);
  EXPECT_FLOAT_EQ(pixel.y(), b);
  EXPECT_FLOAT_EQ(pixel.z(), c);

  program->unbindImages(true);
  // Starting from -1 keeps a query that wrote nothing from passing as the expected 0.
  GLint bound = -1, sampler = -1;
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(units - 2));
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
  // The active unit is context state, so it goes back to 0 after looking at the upper one.
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(sampler, 0);
  // Assignments start over after a reset.
  EXPECT_EQ(program->setArgument("second", second), units - 1);
  // With false the assignments survive: "second" keeps units - 1, so "first" has to take the next
  // unit down.
  program->unbindImages(false);
  EXPECT_EQ(program->setArgument("first", first), units - 2);
  EXPECT_EQ(program->setArgument("second", second), units - 1);
  program->unbindImages();
  callers.unbind();
}

TEST_F(ProgramVariantsTest, StorageBuffersBindToBlocksByName) {
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/Blocks.frag");
  // std430 packs a float array without padding, so the bytes of the std::array match the block:
  // index 1 of the first is 2, index 2 of the second is 6.
  const std::array<float, 3> firstValues{1.f, 2.f, 3.f};
  const std::array<float, 3> secondValues{4.f, 5.f, 6.f};
  GL::ShaderStorageBuffer first, second;
  first.allocateBuffer(sizeof(firstValues), firstValues.data());
  second.allocateBuffer(sizeof(secondValues), secondValues.data());
  // Bound in the opposite order of their declaration: the names decide, not the order.
  EXPECT_TRUE(program->bindBuffer("_second", second));
  EXPECT_TRUE(program->bindBuffer("_first", first));
  // An unknown block name is reported by the return value, not by an exception.
  EXPECT_FALSE(program->bindBuffer("_missing", first));
  const Eigen::Vector4f pixel = render(*program);
  EXPECT_EQ(pixel.x(), 2.f);
  EXPECT_EQ(pixel.y(), 6.f);

  // New contents through a sub-range upload reach the shader.
  const float seven = 7.f;
  // The offset is in bytes: 2 * 4 = 8 skips two floats and overwrites the third, 6, with 7.
  second.glBufferSubDataImpl(GL_SHADER_STORAGE_BUFFER, 2 * sizeof(float), sizeof(float), &seven);
  EXPECT_TRUE(program->bindBuffer("_second", second));
  EXPECT_TRUE(program->bindBuffer("_first", first));
  EXPECT_EQ(render(*program).y(), 7.f);
}

}  // namespace
