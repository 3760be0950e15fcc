/*
 * Draws small shapes into an 8 x 8 texture and compares the red channel, pixel by pixel, with the
 * coverage expected. The fixture builds the colour program, the target texture and its
 * framebuffer, and drawRed() wraps a test's draw call in binding, clearing and reading back. The
 * tests cover vertex buffers, indexed vertex arrays and the square shared within a context. The
 * last one draws nothing: it changes OpenGL state under two nested guards and checks what comes
 * back.
 */
#include "sdk/gl/Buffer.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/VertexArrayObject.h"
#include "sdk/gl/VertexBuffer.h"
#include "tests/sdk/gl/TestShaders.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using namespace Velkaron;

namespace {

// Positions in normalised device coordinates; attribute 1 is the colour.
constexpr const char* colourVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_colour;
out vec3 v_colour;
void main() {
  v_colour = in_colour;
  gl_Position = vec4(in_position, 1.0);
}
)";

// The square shrunk so that its outline runs through pixel centres of an 8-pixel viewport.
constexpr const char* shrunkVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
void main() { gl_Position = vec4(in_position.xy * 0.875, 0.0, 1.0); }
)";

constexpr const char* colourFrag = R"(#version 450 core
in vec3 v_colour;
out vec4 color;
void main() { color = vec4(v_colour, 1.0); }
)";

class DrawingObjectsTest : public Testing::GlTestContext {
protected:
  // Even, so the middle of the viewport falls between pixels 3 and 4 and no pixel centre lies on
  // the edge of a half-covering shape.
  static constexpr int size = 8;

  void SetUp() override {
    GlTestContext::SetUp();
    // A skip or fatal failure inside the base SetUp() returns from that function alone. Without
    // this check the code below would go on to make OpenGL calls with no usable context.
    if (IsSkipped() || HasFatalFailure())
      return;
    // Registered under bare names; the program below asks for them with the prefix "Test/".
    Testing::TestShaders::instance().set("Colour.vert", colourVert);
    Testing::TestShaders::instance().set("Colour.frag", colourFrag);
    Testing::TestShaders::instance().set("Shrunk.vert", shrunkVert);
    m_program = GL::Program::createVertexFragment("Test/Colour.vert", "Test/Colour.frag");
    m_target = std::make_unique<GL::Texture>(GL_TEXTURE_2D, GL_RGBA8, size, size);
    m_framebuffer = std::make_unique<GL::Framebuffer>();
    m_framebuffer->attach(*m_target, 0);
    m_framebuffer->setDrawBuffers();
  }

  // The OpenGL objects go before the base class cleans up, and the framebuffer goes before the
  // texture attached to it. Left to the member destructors, they would be released after the base
  // TearDown().
  void TearDown() override {
    m_framebuffer.reset();
    m_target.reset();
    m_program.reset();
    GlTestContext::TearDown();
  }

  // Clears the target, runs `draw` with the colour program and returns the red channel.
  template <typename Draw>
  std::vector<uint8_t> drawRed(const Draw& draw) {
    return drawRed(*m_program, draw);
  }
  // The general form, for tests that bring their own program. The draw callback runs with the
  // framebuffer bound, the viewport set and the program enabled, so it needs to issue nothing but
  // the draw.
  template <typename Draw>
  std::vector<uint8_t> drawRed(const GL::Program& program, const Draw& draw) {
    {
      // Both guards live in this inner block, so they have ended before the texture is downloaded.
      auto bound = m_framebuffer->guardedBind();
      GL::StateGuard state(GL::StateGuard::State::Viewport | GL::StateGuard::State::Program |
                           GL::StateGuard::State::ClearColor);
      glViewport(0, 0, size, size);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
      program.enable();
      draw();
    }
    std::vector<uint8_t> rgba(size * size * 4);
    m_target->download(GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), rgba.size());
    std::vector<uint8_t> red(size * size);
    // Four bytes per pixel, red first: pixel 12 has its red value at byte 48.
    for (size_t i = 0; i < red.size(); ++i)
      red[i] = rgba[i * 4];
    return red;
  }

  // Rows count from the bottom, as in OpenGL window coordinates: x = 4, y = 1 is element 1 * 8 + 4
  // = 12.
  static uint8_t at(const std::vector<uint8_t>& red, int x, int y) { return red[static_cast<size_t>(y * size + x)]; }

  std::unique_ptr<GL::Program> m_program;
  std::unique_ptr<GL::Texture> m_target;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
};

// The left half of the viewport as a triangle fan, red.
const std::vector<Eigen::Vector3f> leftHalf = {{-1, -1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0}};
// One colour per vertex of `leftHalf`; setData() wants both lists equally long.
const std::vector<Eigen::Vector3f> red4(4, Eigen::Vector3f(1, 0, 0));

TEST_F(DrawingObjectsTest, VertexBufferDrawsItsVerticesWithAttributeOne) {
  GL::VertexBuffer vertices(GL_STREAM_DRAW);
  vertices.setData(leftHalf, red4);
  EXPECT_EQ(vertices.vertexCount(), 4);
  EXPECT_EQ(vertices.attribute1Components(), 3);
  const auto red = drawRed([&] { vertices.draw(GL::Primitive::TriangleFan); });
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      EXPECT_EQ(at(red, x, y), x < size / 2 ? 255 : 0) << x << "," << y;

  // Overwriting the positions only (the first 4 * 12 bytes) moves the shape, colours stay.
  const std::vector<Eigen::Vector3f> rightHalf = {{0, -1, 0}, {1, -1, 0}, {1, 1, 0}, {0, 1, 0}};
  // The buffer holds the positions as one block followed by the colours. Were the two interleaved,
  // this single write would overwrite colours as well.
  vertices.glBufferSubDataImpl(GL_ARRAY_BUFFER, 0, 4 * 3 * sizeof(float), rightHalf.data());
  const auto moved = drawRed([&] { vertices.draw(GL::Primitive::TriangleFan); });
  EXPECT_EQ(at(moved, 1, 3), 0);
  EXPECT_EQ(at(moved, 6, 3), 255);

  // The vertex array binding of the caller is left alone; ranges beyond the vertices refused.
  GLint binding = -1;
  // Asked after two draws: had one of them left its own vertex array bound, the answer would not
  // be 0.
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &binding);
  EXPECT_EQ(binding, 0);
  // Starting at vertex 2, three vertices would end at 5, but there are 4.
  EXPECT_THROW(vertices.draw(GL::Primitive::TriangleFan, 2, 3), std::out_of_range);
  // Three attribute values cannot serve four positions.
  EXPECT_THROW(vertices.setData(leftHalf, std::vector<Eigen::Vector2f>(3)), std::invalid_argument);
}

TEST_F(DrawingObjectsTest, VertexArrayDrawsThroughAnIndexBuffer) {
  GL::VertexBuffer vertices;
  // Bottom half as two triangles picked from six vertices by index.
  const std::vector<Eigen::Vector3f> positions = {{-1, -1, 0}, {1, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {5, 5, 0}, {6, 6, 0}};
  // The last two positions lie outside the clip volume and are not named by any index. They would
  // distort the picture if the draw ignored the index buffer and walked through the vertices in
  // order.
  vertices.setData(positions, std::vector<Eigen::Vector3f>(6, Eigen::Vector3f(1, 0, 0)));
  // Two triangles share the diagonal from vertex 0 to vertex 2 and together fill y from -1 to 0,
  // which is rows 0 to 3.
  const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
  GL::Buffer indexBuffer(GL_ELEMENT_ARRAY_BUFFER);
  indexBuffer.allocateBuffer(indices.size() * sizeof(uint32_t), indices.data());
  GL::VertexArrayObject array;
  array.setAttributes(vertices, &indexBuffer);
  const auto red = drawRed([&] { array.draw(GL::Primitive::Triangles); });
  EXPECT_EQ(at(red, 4, 1), 255);  // window y up: row 1 is in the bottom half
  EXPECT_EQ(at(red, 4, 6), 0);
  // With an index buffer the range counts indices: 3 + 6 = 9 exceeds the six there are.
  EXPECT_THROW(array.draw(GL::Primitive::Triangles, 3, 6), std::out_of_range);

  // Without indices, the vertices in order.
  array.setAttributes(vertices);
  // Now the range counts vertices. The first four give the same lower half as a fan; the explicit
  // count keeps the two outlying ones out.
  const auto fan = drawRed([&] { array.draw(GL::Primitive::TriangleFan, 0, 4); });
  EXPECT_EQ(at(fan, 1, 1), 255);
  EXPECT_EQ(at(fan, 1, 6), 0);
}

TEST_F(DrawingObjectsTest, SharedSquareDrawsFilledAndOutline) {
  auto& square = GL::InstanceManagerBase::lookup<GL::FullscreenSquare>();
  EXPECT_EQ(&GL::InstanceManagerBase::lookup<GL::FullscreenSquare>(), &square);
  // Another thread has another context, hence another square.
  const GL::FullscreenSquare* other = nullptr;
  // The temporary thread is joined in the same statement, so `other` is set before the comparison.
  // Afterwards its address is compared but never followed, because the object may have gone with
  // its thread.
  std::thread([&] {
    GL::ContextManager::get().runWithOpenGL([&] { other = &GL::InstanceManagerBase::lookup<GL::FullscreenSquare>(); });
  }).join();
  EXPECT_NE(other, &square);

  // The colour program reads attribute 1 as colour: the square's texture coordinate (s, t, 0)
  // gives red = s. A constant attribute would do as well; the point is the coverage.
  const auto filled = drawRed([&] { square.drawFilled(); });
  // The coordinate is sampled at pixel centres: x = 0 gives 0.5 / 8 * 255 = 15.9 and x = 7 gives
  // 239.1. The tolerance of 1 absorbs the rounding to 8 bits.
  for (int x = 0; x < size; ++x)
    EXPECT_NEAR(at(filled, x, 3), (x + 0.5) / size * 255, 1.0) << x;

  // Scaled by 0.875, an edge at -1 lands at (1 - 0.875) / 2 * 8 = 0.5 in the window, the centre of
  // pixel 0; the opposite edge lands at 7.5. Unscaled, the lines would run along the viewport
  // border, where rasterisation may drop them.
  auto outlineProgram = GL::Program::createVertexFragment("Test/Shrunk.vert", "Test/Value.frag");
  outlineProgram->setArgument("u_value", Eigen::Vector4f(1, 0, 0, 1));
  const auto outline = drawRed(*outlineProgram, [&] { square.drawOutline(); });
  int left = 0, right = 0, bottom = 0, top = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const bool lit = at(outline, x, y) == 255;
      // Inner pixels have to stay dark, which tells an outline from a filled square.
      if (x > 0 && y > 0 && x < size - 1 && y < size - 1) {
        EXPECT_FALSE(lit) << x << "," << y;
      }
      // A lit corner counts for both of its sides. Of the 8 pixels on a side, 6 are enough to
      // pass.
      left += x == 0 && lit;
      right += x == size - 1 && lit;
      bottom += y == 0 && lit;
      top += y == size - 1 && lit;
    }
  // Corners may belong to either side's line; every side is drawn.
  for (const int side : {left, right, bottom, top})
    EXPECT_GE(side, size - 2);
}

TEST_F(DrawingObjectsTest, StateGuardRestoresTheChosenGroupsOnly) {
  // The values set here differ from those set inside the block, so a group that is not restored
  // shows up in the checks below.
  GLuint vertexArray = 0;
  glCreateVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glViewport(1, 2, 3, 4);
  glClearColor(0.25f, 0.5f, 0.75f, 1.f);
  glEnable(GL_SCISSOR_TEST);
  glScissor(1, 1, 5, 5);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT);
  glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  glActiveTexture(GL_TEXTURE3);
  glEnable(GL_BLEND);
  {
    // Nine low bits, given as a raw mask. This guard is declared first and therefore destroyed
    // last, so its saved values are the ones that remain.
    GL::StateGuard all(0x1ffu);
    GL::StateGuard blendOnly(GL::StateGuard::State::Blend);
    glBindVertexArray(0);
    glViewport(0, 0, 9, 9);
    glClearColor(0, 0, 0, 0);
    glDisable(GL_SCISSOR_TEST);
    glScissor(0, 0, 2, 2);
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_BLEND);
    // Restores ahead of the guard's destruction, which lets the test look at the blend group by
    // itself.
    blendOnly.restoreState();
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 9);  // not in the blend group
    // Off once more, so that finding it on after the block proves the restoration at the end of
    // the scope.
    glDisable(GL_BLEND);
  }
  GLint viewport[4], scissor[4], cull = 0, active = 0, array = 0;
  GLfloat clear[4];
  GLboolean mask[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_SCISSOR_BOX, scissor);
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &array);
  EXPECT_EQ(viewport[0], 1);
  EXPECT_EQ(viewport[3], 4);
  EXPECT_EQ(scissor[2], 5);
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_EQ(cull, GL_FRONT);
  EXPECT_FLOAT_EQ(clear[1], 0.5f);
  EXPECT_EQ(mask[1], GL_FALSE);
  EXPECT_EQ(active, GL_TEXTURE3);
  EXPECT_EQ(static_cast<GLuint>(array), vertexArray);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));  // the outer guard saved it on

  // The guards brought back the values set at the start of the test, not the state before it.
  // These are undone by hand so that they do not affect later drawing in the same context.
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vertexArray);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_CULL_FACE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_BLEND);
  glViewport(0, 0, 1, 1);
}

}  // namespace
