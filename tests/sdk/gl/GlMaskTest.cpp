/*
 * Renders masks defined by shader includes and compares them with the same rule evaluated on the
 * CPU. A mask contributes its code through programDefinition(), which puts a chosen name in place
 * of a placeholder, and afterwards its uniforms through setIncludeArguments() under that same
 * name. DiscMask serves as the example for naming, errors, explicit mask images, several includes
 * in one program and includes exchanged at run time. The intensity and cropping masks are then
 * checked against their own maskValue().
 */
#include "sdk/gl/GlMask.h"
#include "sdk/gl/CroppingMask.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/TestShaders.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Velkaron;

namespace {

// A disc of `value`s around a centre (pixel units); its radius grows by 2 per slice so that
// every slice of a volume differs.
constexpr const char* discMaskGlh = R"(// test mask
uniform vec2 INCLUDE_NAMECentre;
uniform float INCLUDE_NAMERadius;
uniform float INCLUDE_NAMEValue;
float INCLUDE_NAME_maskValue(vec3 pixel, vec4 value) {
  float radius = INCLUDE_NAMERadius + 2.0 * (pixel.z - 0.5);
  return distance(pixel.xy, INCLUDE_NAMECentre) <= radius ? INCLUDE_NAMEValue : 0.0;
})";

// Two masks in one program, one per channel.
constexpr const char* twoMasksFrag = R"(#version 450 core
out vec4 color;
void main() {
#if defined(IMAGE_MASK) && defined(IMAGE_OTHER)
  vec3 pixel = vec3(gl_FragCoord.xy, 0.5);
  color = vec4(mask_maskValue(pixel, vec4(0.0)), other_maskValue(pixel, vec4(0.0)), 0.0, 255.0) / 255.0;
#else
  color = vec4(1.0);
#endif
}
)";

// The mask value of every pixel of an image, the pixel's channels passed in.
constexpr const char* maskOfImageFrag = R"(#version 450 core
uniform sampler2D u_image;
out vec4 color;
void main() {
  vec4 value = texelFetch(u_image, ivec2(gl_FragCoord.xy), 0);
  color = vec4(mask_maskValue(vec3(gl_FragCoord.xy, 0.5), value) / 255.0);
}
)";

// Holds the disc rule twice, in the shader include and in expected(). A change to one has to be
// made in the other as well.
class DiscMask : public GlMask {
public:
  DiscMask(Eigen::Vector2f centre, float radius, float value)
      : GlMask("Test/DiscMask.glh"), m_centre(centre), m_radius(radius), m_value(value) {}

  // The prefix has to be the name the include was given when the program was built: with "other",
  // the uniforms are otherCentre, otherRadius and otherValue. The last parameter is ignored, as
  // the disc sets nothing but plain uniforms.
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int = 0) const override {
    program.setArgument(prefix + "Centre", m_centre);
    program.setArgument(prefix + "Radius", m_radius);
    program.setArgument(prefix + "Value", m_value);
    return 0;
  }

  // What the include computes, on the CPU.
  uint8_t expected(int x, int y, int z) const {
    // The shader gets pixel centres, so half a pixel is added here. It also subtracts 0.5 from its
    // slice coordinate, leaving the plain index: a radius of 9.1 grows to 13.1 in slice 2.
    const Eigen::Vector2f p(x + 0.5f, y + 0.5f);
    return (p - m_centre).norm() <= m_radius + 2.0f * z ? static_cast<uint8_t>(m_value) : 0;
  }

private:
  Eigen::Vector2f m_centre;
  float m_radius;
  float m_value;
};

class GlMaskTest : public Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    // Stored without the "Test/" that the include and program names carry when they are looked up.
    Testing::TestShaders::instance().set("DiscMask.glh", discMaskGlh);
    Testing::TestShaders::instance().set("TwoMasks.frag", twoMasksFrag);
    Testing::TestShaders::instance().set("MaskOfImage.frag", maskOfImageFrag);
  }
};

}  // namespace

TEST_F(GlMaskTest, NamesAndSubstitution) {
  const DiscMask mask({0, 0}, 1, 1);
  // The name used when none is given. The define is made from it in capitals, with IMAGE_ in
  // front.
  EXPECT_EQ(mask.multiIncludeName(), "mask");
  EXPECT_EQ(mask.defineName(), "IMAGE_MASK");
  EXPECT_EQ(mask.includeName(), "Test/DiscMask.glh");
  // The replacement is purely textual and also happens inside longer identifiers and at the very
  // end of the code.
  EXPECT_EQ(mask.includeCodeSubstitution("uniform int INCLUDE_NAMEa; int INCLUDE_NAME_f();INCLUDE_NAME", "m2"),
            "uniform int m2a; int m2_f();m2");
  const std::string code = mask.programDefinition("roi");
  // Searching backwards from position 0 can match nowhere but at the start, so this tests the
  // beginning of the code: the define line precedes the include's text.
  EXPECT_EQ(code.rfind("#define IMAGE_ROI\n// test mask\nuniform vec2 roiCentre;\n", 0), 0u) << code;
  EXPECT_EQ(code.find("INCLUDE_NAME"), std::string::npos);
  // The include itself ends without a line break. One has to be added, or the #define of a second
  // definition appended to this one would not start a line of its own.
  EXPECT_EQ(code.back(), '\n');
  EXPECT_EQ(ExplicitMask(std::make_unique<TypedImage<uint8_t>>(2, 2)).glMask(), nullptr)
      << "a mask without GPU side says so";
}

TEST_F(GlMaskTest, DefinitionErrorsAreNamed) {
  // Names an include that was not registered; its setIncludeArguments() is not reached.
  class Missing : public GlMask {
  public:
    Missing() : GlMask("Test/Missing.glh") {}
    int setIncludeArguments(GL::Program&, const std::string&, int) const override { return 0; }
  };
  try {
    Missing().programDefinition();
    // Reached when nothing was thrown. Without it a silent return would pass the test.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Include \"Test/Missing.glh\" is not in the resource system");
  }
  try {
    // The name becomes part of GLSL identifiers, so one with a space in it could not compile. It
    // is refused with the include and the name in the message.
    DiscMask({0, 0}, 1, 1).programDefinition("two words");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Include \"Test/DiscMask.glh\": \"two words\" is not a valid inclusion name");
  }
}

TEST_F(GlMaskTest, ExplicitMaskOnTheGpuHoldsTheIncludesValues) {
  const DiscMask mask({20.3f, 14.2f}, 9.1f, 7);
  for (const int slices : {1, 3}) {
    SCOPED_TRACE(slices);
    // Three float channels are asked for on purpose: the resulting mask still has one 8-bit
    // channel and takes just its width, height and slices from the descriptor.
    ImageDescriptor d(PixelType::Float, 37, 29, slices, 3);  // only the layout matters
    const auto gpu = mask.createExplicitMaskGl(d);
    ASSERT_EQ(gpu->type(), PixelType::UByte);
    ASSERT_EQ(gpu->channels(), 1);
    ASSERT_EQ(gpu->slices(), slices);
    const auto downloaded = gpu->download();
    const auto& bytes = static_cast<const TypedImage<uint8_t>&>(*downloaded);
    int inside = 0;
    // With several slices the radius differs from slice to slice, so a mask rendered with the
    // wrong slice coordinate does not match.
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 37; ++x) {
          ASSERT_EQ(bytes.at(x, y, z), mask.expected(x, y, z)) << x << ", " << y << ", " << z;
          inside += bytes.at(x, y, z) != 0;
        }
    // The first disc alone covers about 3.14 * 9.1 * 9.1 = 260 pixels. The bound rules out an
    // empty image that agrees with an empty expectation.
    EXPECT_GT(inside, 200);
  }
  // A default descriptor describes no image, so there is nothing to render.
  EXPECT_THROW(mask.createExplicitMaskGl(ImageDescriptor()), std::invalid_argument);
}

TEST_F(GlMaskTest, OneIncludeEntersAProgramUnderTwoNames) {
  const DiscMask first({4.5f, 4.5f}, 3.2f, 50), second({12.5f, 4.5f}, 2.1f, 90);
  // Both definitions carry the same code. The two names keep their uniforms and functions apart;
  // under one name the second would redefine the first.
  const std::string defines = first.programDefinition("mask") + second.programDefinition("other");
  const auto program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "Test/TwoMasks.frag", defines);
  // Each mask sets the uniforms of its own prefix. Swapped names would exchange the two discs.
  first.setIncludeArguments(*program, "mask");
  second.setIncludeArguments(*program, "other");
  // The shader divides by 255 and the 8-bit target multiplies by it again, so a mask value of 50
  // is stored as 50, the first mask in channel 0 and the second in channel 1.
  GlImage target(PixelType::UByte, 16, 9, 1, 4);
  {
    GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::Viewport) | GL::StateGuard::State::Framebuffer |
                         GL::StateGuard::State::Program);
    // Declared after the guard and so destroyed before it: the guard restores the previous binding
    // once this framebuffer is gone, and both are finished before the download.
    GL::Framebuffer framebuffer;
    framebuffer.attach(target.texture(), 0);
    framebuffer.setDrawBuffers();
    framebuffer.bind();
    glViewport(0, 0, 16, 9);
    program->enable();
    GL::FullscreenSquare().drawFilled();
  }
  const auto image = target.download();
  const auto& rgba = static_cast<const TypedImage<uint8_t>&>(*image);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(rgba.at(x, y, 0, 0), first.expected(x, y, 0)) << x << ", " << y;
      ASSERT_EQ(rgba.at(x, y, 0, 1), second.expected(x, y, 0)) << x << ", " << y;
    }
}

// An image program takes includes as it goes: each set of includes is a variant of its own;
// replacing or dropping one switches back, and an include that does not build leaves the
// program as it was.
TEST_F(GlMaskTest, ImageProgramIncludesComeAndGo) {
  GL::ImageProgram program("Test/TwoMasks.frag");
  GlImage output(PixelType::UByte, 8, 8, 1, 4);
  // Returns both mask values at pixel (1, 1). Its centre (1.5, 1.5) is the centre of the discs
  // below, so it lies inside whatever the rounding.
  auto render = [&]() {
    program.compute(output);
    const auto image = output.download();
    const auto& rgba = static_cast<const TypedImage<uint8_t>&>(*image);
    return Eigen::Vector2i(rgba.at(1, 1, 0, 0), rgba.at(1, 1, 0, 1));
  };
  EXPECT_EQ(render(), Eigen::Vector2i(255, 255));  // no includes: the shader's own fallback

  const DiscMask small({1.5f, 1.5f}, 1.0f, 11.0f);
  const DiscMask other({1.5f, 1.5f}, 1.0f, 22.0f);
  // The shader calls the masks when both defines are present. With one include it still takes its
  // fallback, so both are added before anything is rendered.
  ASSERT_TRUE(program.addIncludeDefinition(small, "mask"));
  ASSERT_TRUE(program.addIncludeDefinition(other, "other"));
  // The arguments follow the last change of includes, because program() hands out the variant in
  // use at the time and uniforms belong to one variant.
  small.setIncludeArguments(program.program(), "mask");
  other.setIncludeArguments(program.program(), "other");
  EXPECT_EQ(render(), Eigen::Vector2i(11, 22));
  EXPECT_EQ(program.includeNames(), (std::vector<std::string>{"mask", "other"}));

  const DiscMask replacement({1.5f, 1.5f}, 1.0f, 33.0f);
  // A name already taken replaces its include instead of adding a second one.
  ASSERT_TRUE(program.addIncludeDefinition(replacement, "mask"));
  replacement.setIncludeArguments(program.program(), "mask");
  // The other mask did not change, but the new variant has uniforms of its own, so its arguments
  // are needed again too.
  other.setIncludeArguments(program.program(), "other");
  EXPECT_EQ(render(), Eigen::Vector2i(33, 22));

  // Without IMAGE_OTHER the shader compiles to its fallback, which writes white.
  program.removeIncludeDefinition("other");
  EXPECT_EQ(render(), Eigen::Vector2i(255, 255));

  class Missing : public GlMask {
  public:
    Missing() : GlMask("Test/NoSuchMask.glh") {}
    int setIncludeArguments(GL::Program&, const std::string&, int = 0) const override { return 0; }
  } missing;
  std::string error;
  // A failing include is reported through the return value and the message, not by an exception,
  // and the list of names still holds just the one that worked.
  EXPECT_FALSE(program.addIncludeDefinition(missing, "other", &error));
  EXPECT_NE(error.find("Test/NoSuchMask.glh"), std::string::npos) << error;
  EXPECT_EQ(program.includeNames(), (std::vector<std::string>{"mask"}));
}

// The intensity mask answers on the GPU what it answers on the CPU, for the stored values of
// each type: unsigned 8- and 16-bit values arrive normalised, signed 16-bit and float values as
// they are (NaN masked by a NaN masked value).
TEST_F(GlMaskTest, IntensityMaskOnTheGpuMatchesTheCpu) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The masked value is a double, which holds the 8- and 16-bit limits as well as NaN.
  const struct {
    PixelType type;
    double masked;
    std::vector<float> values;
  } cases[] = {
    {PixelType::UByte, 0.0, {0, 1, 7, 254, 255, 0}},
    {PixelType::UShort, 65535.0, {0, 1, 65534, 65535, 300, 65535}},
    {PixelType::Float, nan, {0.0f, -1.0f, static_cast<float>(nan), 1e30f, 0.5f, static_cast<float>(nan)}},
    {PixelType::Float, -32768.0, {-32768.0f, -32767.0f, 0.0f, 1.0f, -32768.0f, 3.5f}},
    // Signed 16-bit textures hold the values themselves: -32768 and -32767 stay apart.
    {PixelType::Short, -32768.0, {-32768.0f, -32767.0f, 0.0f, 32767.0f, -32768.0f, -1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // One row with one pixel per test value.
    auto image = MemImage::create(ImageDescriptor(c.type, static_cast<int>(c.values.size()), 1));
    // The values are written in the type of the image, so that the upload carries the stored
    // representation and not a float version of it.
    for (size_t i = 0; i < c.values.size(); ++i) {
      if (c.type == PixelType::UByte)
        static_cast<TypedImage<uint8_t>&>(*image).at(static_cast<int>(i), 0) = static_cast<uint8_t>(c.values[i]);
      else if (c.type == PixelType::UShort)
        static_cast<TypedImage<uint16_t>&>(*image).at(static_cast<int>(i), 0) = static_cast<uint16_t>(c.values[i]);
      else if (c.type == PixelType::Short)
        static_cast<TypedImage<int16_t>&>(*image).at(static_cast<int>(i), 0) = static_cast<int16_t>(c.values[i]);
      else
        static_cast<TypedImage<float>&>(*image).at(static_cast<int>(i), 0) = c.values[i];
    }
    const IntensityMask mask(c.type, c.masked);
    // Built under the default name "mask", which is the prefix the shader calls and the one used
    // for the arguments on the next line.
    GL::ImageProgram program("Test/MaskOfImage.frag", mask.programDefinition());
    mask.setIncludeArguments(program.program(), "mask");
    const GlImage input(*image);
    program.program().setArgument("u_image", input);
    // The shader writes the mask value divided by 255, so a 1 comes back as byte 1.
    GlImage output(PixelType::UByte, image->descriptor().width(), 1, 1, 1);
    program.compute(output);
    const auto result = output.download();
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The CPU side receives the value as stored, while the shader may see it normalised: 65534
      // and 65535 are then just 1 / 65535 apart and still have to be told apart.
      const uint8_t cpu = mask.maskValue({static_cast<int>(i), 0, 0}, Eigen::Vector4f(c.values[i], 0, 0, 0));
      EXPECT_EQ(static_cast<const uint8_t*>(result->data())[i], cpu) << "value " << c.values[i];
      // NaN is unequal to itself, so a masked NaN needs its own test.
      const bool masked = std::isnan(c.masked) ? std::isnan(c.values[i]) : c.values[i] == c.masked;
      // The rule worked out here is the third opinion: it catches an error that CPU and GPU have
      // in common.
      EXPECT_EQ(cpu, masked ? 0 : 1) << "value " << c.values[i];
    }
  }
}

TEST_F(GlMaskTest, CroppingMaskCutsItsBordersAlikeOnCpuAndGpu) {
  CroppingMask mask(23, 17, 3);
  // Lower borders first, then upper ones, in voxels along x, y and z. In a volume of 23 x 17 x 3
  // this leaves x from 2 to 21, y from 5 to 16 and z from 0 to 1.
  mask.setBorder({2, 5, 0}, {1, -4, 1});  // a negative border counts as none
  EXPECT_EQ(mask.upperBorder(), Eigen::Vector3i(1, 0, 1));
  const auto gpu = mask.createExplicitMaskGl(ImageDescriptor(PixelType::UByte, 23, 17, 3, 1));
  const auto downloaded = gpu->download();
  const auto& bytes = static_cast<const TypedImage<uint8_t>&>(*downloaded);
  int inside = 0;
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x) {
        const bool expected = x >= 2 && x < 22 && y >= 5 && z < 2;
        // Position alone decides, so the pixel value passed in can be zero.
        ASSERT_EQ(mask.maskValue({x, y, z}, Eigen::Vector4f::Zero()), expected ? 1 : 0) << x << ", " << y << ", " << z;
        ASSERT_EQ(bytes.at(x, y, z), expected ? 1 : 0) << x << ", " << y << ", " << z;
        inside += expected;
      }
  // Counts the voxels kept, 480, so the loop cannot have compared two empty masks.
  EXPECT_EQ(inside, 20 * 12 * 2);
  EXPECT_FALSE(mask.requiresPixelValue());
  SharedImage fits(std::make_unique<TypedImage<uint8_t>>(23, 17, 3));
  // One row fewer than the mask was made for, which is enough to make the image incompatible.
  SharedImage other(std::make_unique<TypedImage<uint8_t>>(23, 16, 3));
  EXPECT_TRUE(mask.isCompatible(&fits));
  EXPECT_FALSE(mask.isCompatible(&other));
}
