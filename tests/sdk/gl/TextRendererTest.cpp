/*
 * Checks text drawing and the shared line pipeline by rendering into an off-screen target and
 * inspecting the bytes read back. A TextTarget makes itself the current framebuffer, so whatever
 * is drawn during its lifetime lands in it. The tests compare ink with the measured text size,
 * measure under a changed DPI scale, check that text leaves the caller's colour and texture alone,
 * and look at the dashes of stippled lines. Pipeline and DPI scale are shared beyond a single
 * test, so each test disables or resets what it used.
 */
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/TextRenderer.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Velkaron;

namespace {

// An RGBA target of width x height bound as the current framebuffer, cleared to
// transparent black.
class TextTarget {
public:
  TextTarget(int width, int height)
    : m_width(width), m_height(height), m_texture(GL_TEXTURE_2D, GL_RGBA8, width, height) {
    m_framebuffer.attach(m_texture, 0);
    // glClear() acts on the bound framebuffer, so binding has to come first. Viewport and clear
    // colour stay changed after the target is gone.
    m_framebuffer.bind();
    m_framebuffer.setDrawBuffers();
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Goes back to framebuffer 0, not to the one bound before, so targets cannot be nested.
  ~TextTarget() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

  // RGBA rows bottom-up, as GL numbers them.
  std::vector<uint8_t> pixels() const {
    // Four bytes per pixel; the casts come before the multiplication so that it is done in size_t,
    // not int.
    std::vector<uint8_t> rgba(size_t(m_width) * size_t(m_height) * 4);
    m_texture.download(GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), rgba.size());
    return rgba;
  }
  int width() const { return m_width; }
  int height() const { return m_height; }

private:
  int m_width;
  int m_height;
  // Declared before the framebuffer and so destroyed after it: the attachment outlives the
  // framebuffer that refers to it.
  GL::Texture m_texture;
  GL::Framebuffer m_framebuffer;
};

struct TextBoxCase {
  std::string name;
  int horizontal;
  int vertical;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const TextBoxCase& c, std::ostream* os) {
  *os << c.name;
}

class TextRendererBoxTest : public Testing::GlTestContext, public ::testing::WithParamInterface<TextBoxCase> {};

// Every coloured pixel lies in the measured box placed by the alignment, and the box is inked.
TEST_P(TextRendererBoxTest, TextStaysInItsMeasuredBox) {
  const TextBoxCase& c = GetParam();
  GL::TextRenderer::Font font;
  font.size = 14;
  font.color = Eigen::Vector4d(1.0, 0.5, 0.0, 1.0);
  // Mixes digits, a space, a non-ASCII character and letters that reach below the baseline, so the
  // lower edge of the box is tested too.
  const std::string text = "Depth 4.5 cm µm gjy";
  const GL::TextRenderer::TextSize size = GL::TextRenderer::measureText(text, font);
  ASSERT_GT(size.width, 100);
  ASSERT_GT(size.height, 10);

  // The anchor that puts the box's lower-left corner at (left, bottom) under the case's
  // alignment: the whole box lies on the target, so ink beyond any of its edges is counted.
  TextTarget target(size.width + 80, size.height + 60);
  const int left = 40;
  const int bottom = 30;
  // Moves the anchor from the box's left edge to the point the alignment refers to. With a width
  // of 120, centring gives 40 + 60 = 100 and right alignment 160.
  double x = left;
  if (c.horizontal == GL::TextRenderer::AlignHCenter)
    x += size.width / 2.0;
  else if (c.horizontal == GL::TextRenderer::AlignRight)
    x += size.width;
  // The same for the height, counted upwards from the bottom edge; size.baseline is the distance
  // from there up to the baseline.
  double y = bottom;
  if (c.vertical == GL::TextRenderer::AlignBaseline)
    y += size.baseline;
  else if (c.vertical == GL::TextRenderer::AlignTop)
    y += size.height;
  else if (c.vertical == GL::TextRenderer::AlignVCenter)
    y += size.height / 2.0;
  GL::TextRenderer::instance().renderText(text, x, y, font, c.horizontal, c.vertical);

  const std::vector<uint8_t> rgba = target.pixels();
  int inked = 0;
  int outside = 0;
  int fullyCovered = 0;
  for (int row = 0; row < target.height(); ++row)
    for (int column = 0; column < target.width(); ++column) {
      const uint8_t* p = &rgba[(size_t(row) * size_t(target.width()) + size_t(column)) * 4];
      if (p[3] == 0)
        continue;
      // Half-open ranges: with left 40 and width 120 the columns 40 to 159 are inside.
      const bool inBox = column >= left && column < left + size.width && row >= bottom && row < bottom + size.height;
      inBox ? ++inked : ++outside;
      // Only full coverage gives an exact colour, as glyph edges are partly transparent. Green is
      // 0.5 * 255 = 127.5, stored as 128.
      if (p[3] == 255) {
        ++fullyCovered;
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], 128) << "premultiplied orange";
        EXPECT_EQ(p[2], 0);
      }
    }
  // Without these minimum counts a renderer that draws nothing would pass, since nothing would lie
  // outside either.
  EXPECT_GT(inked, 200);
  EXPECT_GT(fullyCovered, 20);
  EXPECT_EQ(outside, 0);
}

// Each vertical alignment used here appears once. The case names become part of the test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Alignments, TextRendererBoxTest,
                         ::testing::Values(TextBoxCase{"LeftBottom", GL::TextRenderer::AlignLeft,
                                                       GL::TextRenderer::AlignBottom},
                                           TextBoxCase{"CentreBaseline", GL::TextRenderer::AlignHCenter,
                                                       GL::TextRenderer::AlignBaseline},
                                           TextBoxCase{"RightTop", GL::TextRenderer::AlignRight,
                                                       GL::TextRenderer::AlignTop},
                                           TextBoxCase{"LeftVCentre", GL::TextRenderer::AlignLeft,
                                                       GL::TextRenderer::AlignVCenter}),
                         [](const ::testing::TestParamInfo<TextBoxCase>& info) { return info.param.name; });

// A plain TEST without the GL fixture: measuring text has to work with no context set up by the
// test.
TEST(TextRendererTest, MeasuresWithTheDefaultFontAndTheDpiScale) {
  GL::TextRenderer::Font font;
  EXPECT_EQ(font.family, "DejaVu Sans");
  EXPECT_NE(GL::TextRenderer::fontFile(font).find("DejaVuSans"), std::string::npos);
  const GL::TextRenderer::TextSize small = GL::TextRenderer::measureText("0.5", font);
  EXPECT_GT(GL::TextRenderer::textWidth("10.5", font), small.width);
  const GL::TextRenderer::TextSize empty = GL::TextRenderer::measureText("", font);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, small.height) << "one line of the font";

  EXPECT_EQ(GL::dpiScale(), 1.0) << "headless";
  GL::setDpiScale(2.0);
  const GL::TextRenderer::TextSize doubled = GL::TextRenderer::measureText("0.5", font);
  // Removes the override. The scale is not tied to this test and would otherwise carry over into
  // later ones; the last check confirms it is 1 again.
  GL::setDpiScale(std::nullopt);
  // Hinting rounds each glyph's advance to whole pixels at either size.
  EXPECT_NEAR(doubled.width, 2 * small.width, 0.15 * 2 * small.width);
  // For a height of 16 at scale 1, anything within 4.8 of 32 passes.
  EXPECT_NEAR(doubled.height, 2 * small.height, 0.15 * 2 * small.height);
  EXPECT_EQ(GL::dpiScale(), 1.0);
}

using TextRendererStateTest = Testing::GlTestContext;

// Text drawn between draws of the shared pipeline leaves the caller's colour (kept in the
// constant colour attribute for arrays without colours) and the texture of unit 0 alone.
TEST_F(TextRendererStateTest, TextBetweenDrawsKeepsTheCallersColourAndTexture) {
  TextTarget target(64, 32);
  const GL::Texture callerTexture(GL_TEXTURE_2D, GL_RGBA8, 1, 1);
  glActiveTexture(GL_TEXTURE0);
  callerTexture.bind(0);
  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  // The projection maps one unit to one pixel of the 64 x 32 target, so the coordinates below can
  // be read as pixels.
  pipeline.enable(GL::ViewState(GL::createOrtho(0, 64, 0, 32, -1, 1)), 1);
  pipeline.setColor(Eigen::Vector4f(1.0f, 0.0f, 0.0f, 1.0f));
  GL::TextRenderer::instance().renderText("Hi", 2, 20, GL::TextRenderer::Font{});
  GL::VertexBuffer line;
  // Only positions are given, so the line takes its colour from the constant attribute that the
  // text could have changed. A height of 1.5 is the centre of pixel row 1.
  line.setData({Eigen::Vector3f(0.0f, 1.5f, 0.0f), Eigen::Vector3f(64.0f, 1.5f, 0.0f)});
  line.draw(GL::Primitive::Lines);
  pipeline.disable();
  GLint boundTexture = 0;
  // The query answers for the active unit, so it also depends on unit 0 still being active after
  // the text. It must come before unbind().
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
  callerTexture.unbind(0);

  EXPECT_EQ(static_cast<GLuint>(boundTexture), callerTexture.id());
  const std::vector<uint8_t> rgba = target.pixels();
  // Column 10 of row 1 starts at byte (64 + 10) * 4 = 296.
  const uint8_t* onLine = &rgba[(size_t(1) * size_t(target.width()) + 10) * 4];
  EXPECT_EQ(onLine[0], 255);
  EXPECT_EQ(onLine[1], 0) << "the caller's red, not the text's white";
  EXPECT_EQ(onLine[2], 0);
}

class FixedFunctionLineTest : public Testing::GlTestContext {};

// A horizontal line across a 64-pixel row, dashed: runs of 16 pixels on, 16 off.
TEST_F(FixedFunctionLineTest, StippleDashesLines) {
  // Each call draws into a fresh target and returns one flag per column of row 1, the row the line
  // runs through. The clear left alpha at 0, so any alpha above that was drawn.
  const auto drawLine = [](int factor, unsigned pattern) {
    TextTarget target(64, 4);
    GL::VertexBuffer line;
    line.setData({Eigen::Vector3f(0.0f, 1.5f, 0.0f), Eigen::Vector3f(64.0f, 1.5f, 0.0f)});
    GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
    pipeline.enable(GL::ViewState(GL::createOrtho(0, 64, 0, 4, -1, 1)), 0);
    pipeline.setLineStipple(factor, pattern);
    line.draw(GL::Primitive::Lines);
    pipeline.disable();
    const std::vector<uint8_t> rgba = target.pixels();
    std::vector<bool> lit;
    for (int column = 0; column < 64; ++column)
      lit.push_back(rgba[(size_t(1) * 64 + size_t(column)) * 4 + 3] > 0);
    return lit;
  };
  // All 16 bits are set, so no gap may appear; this is the reference for the dashed cases.
  const std::vector<bool> solid = drawLine(1, 0xFFFF);
  EXPECT_EQ(std::count(solid.begin(), solid.end(), true), 64);

  // The pattern has 8 bits on and 8 off, and factor 2 stretches each bit to 2 pixels: 16 lit, 16
  // dark, twice across 64 columns, which makes 32 lit.
  const std::vector<bool> dashed = drawLine(2, 0x00FF);
  EXPECT_EQ(std::count(dashed.begin(), dashed.end(), true), 32);
  // The integer division finds the start of the run: column 37 gives 37 / 16 * 16 = 32 and must
  // match that column.
  for (int column = 0; column < 64; ++column)
    EXPECT_EQ(dashed[size_t(column)], dashed[size_t(column / 16 * 16)]) << "runs of 16 from " << column;

  // Alternating bits at factor 1 switch at each pixel. The checks require neighbours to differ but
  // leave open whether the first column is lit.
  const std::vector<bool> dotted = drawLine(1, 0xAAAA);
  EXPECT_EQ(std::count(dotted.begin(), dotted.end(), true), 32);
  for (int column = 1; column < 64; ++column)
    EXPECT_NE(dotted[size_t(column)], dotted[size_t(column - 1)]) << column;
}

}  // namespace
