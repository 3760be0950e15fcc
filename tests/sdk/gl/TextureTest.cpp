/*
 * Checks the OpenGL wrappers for textures, framebuffers, samplers, buffers and saved state inside
 * a GL context, mostly by reading results back through glGet queries or downloads. The drawing
 * tests call TestShaders::instance() before building a program, render a full-screen square into a
 * float texture and compare the downloaded values. Tests that change pixel-store, blend or binding
 * state by hand set it back at their end, because GL keeps such state in the context rather than
 * in the wrapper objects.
 */
#include "sdk/gl/Buffer.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "tests/sdk/gl/TestShaders.h"
#include "tests/support/GlTestContext.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

using TextureTest = Testing::GlTestContext;

// Fits only queries that yield a single number: GL_VIEWPORT, for instance, writes four and would
// overrun the variable. The value stays 0 if GL rejects the query.
GLint integer(GLenum what) {
  GLint value = 0;
  glGetIntegerv(what, &value);
  return value;
}

// One texture shape with the client format used to transfer it. The depth counts slices for a 3D
// texture and layers for an array, and is 1 for a plain 2D texture.
struct RoundTrip {
  GLenum target;
  GLenum internalFormat;
  GLenum format;
  GLenum type;
  int width, height, depth;
};

// Bytes with a pattern no two neighbouring rows or slices share.
std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  // Since 251 is prime, 251 consecutive bytes all differ and the sequence then repeats. It starts
  // 11, 48, 85; index 7 gives 270 % 251 = 19. A row read from the wrong offset therefore shows up
  // unless the shift is a multiple of 251.
  for (size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<uint8_t>((i * 37 + 11) % 251);
  return data;
}

TEST_F(TextureTest, UploadDownloadRoundTripsWhateverThePixelStore) {
  const RoundTrip cases[] = {
      {GL_TEXTURE_2D, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 5, 3, 1},       // rows of 5 bytes
      {GL_TEXTURE_2D, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 7, 4, 1},     // rows of 21 bytes
      {GL_TEXTURE_2D, GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 3, 5, 1},
      {GL_TEXTURE_2D, GL_RGBA32F, GL_RGBA, GL_FLOAT, 9, 2, 1},
      {GL_TEXTURE_3D, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 3, 5, 7},
      {GL_TEXTURE_3D, GL_R32F, GL_RED, GL_FLOAT, 5, 4, 3},
      {GL_TEXTURE_2D_ARRAY, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 5, 3, 4},
  };
  // Settings a caller may have left behind must neither spoil transfers nor be lost.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  // Taken at face value, this would make GL step 64 pixels from row to row, far beyond the packed
  // test data. An alignment of 8 alone would already pad the 5-byte rows of the first case to 8
  // bytes.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 64);
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(::testing::Message() << "target 0x" << std::hex << c.target << " format 0x" << c.internalFormat);
    GL::Texture texture(c.target, c.internalFormat, c.width, c.height, c.depth);
    // This size fixes the length of the source data, the size handed to both transfers and the
    // position of the first guard byte.
    const size_t bytes = texture.byteSize(c.format, c.type);
    std::vector<uint8_t> data = pattern(bytes);
    if (c.type == GL_FLOAT) {  // bytes of arbitrary floats could be NaNs; use real values
      std::vector<float> values(bytes / sizeof(float));
      // Counts up from -3.25 in steps of 1. These values are exactly representable as floats, so a
      // bytewise comparison after the round trip is valid.
      std::iota(values.begin(), values.end(), -3.25f);
      std::memcpy(data.data(), values.data(), bytes);
    }
    texture.upload(c.format, c.type, data.data(), data.size());
    std::vector<uint8_t> back(bytes + 16, 0xAB);  // the bytes behind the level stay untouched
    texture.download(c.format, c.type, back.data(), back.size());
    // The length of data limits the comparison, which leaves the 16 spare bytes at the end of back
    // out of it. The next check looks at the first of those.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[bytes], 0xAB);
  }
  // Both transfers have to work with their own packing and then put back the caller's values, not
  // GL's defaults. That is why the values set above differ from the defaults.
  EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), 8);
  EXPECT_EQ(integer(GL_PACK_ALIGNMENT), 8);
  EXPECT_EQ(integer(GL_UNPACK_ROW_LENGTH), 64);
  // 4, 4 and 0 are GL's initial values.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

TEST_F(TextureTest, RejectsShortBuffersAndBadSizes) {
  GL::Texture texture(GL_TEXTURE_2D, GL_RGBA8, 4, 4);
  // A 4 x 4 RGBA8 level needs 64 bytes, so 63 is the largest size that must still be refused.
  std::vector<uint8_t> data(4 * 4 * 4 - 1);
  EXPECT_THROW(texture.upload(GL_RGBA, GL_UNSIGNED_BYTE, data.data(), data.size()), std::invalid_argument);
  EXPECT_THROW(texture.download(GL_RGBA, GL_UNSIGNED_BYTE, data.data(), data.size()), std::invalid_argument);
  // The claimed 1000 bytes would satisfy a size check although the vector holds only 63. The call
  // has to fail on the level before it reads any memory.
  EXPECT_THROW(texture.upload(GL_RGBA, GL_UNSIGNED_BYTE, data.data(), 1000, 1), std::invalid_argument);  // no level 1
  EXPECT_THROW(GL::Texture(GL_TEXTURE_2D, GL_R8, 0, 4), std::invalid_argument);
  EXPECT_THROW(GL::Texture(GL_TEXTURE_2D, GL_R8, 4, 4, 2), std::invalid_argument);
  EXPECT_THROW(GL::Texture(GL_TEXTURE_CUBE_MAP, GL_R8, 4, 4), std::invalid_argument);
  // The arguments are well formed here and only the driver's limit rules them out, hence
  // runtime_error instead of invalid_argument. The width is 1048576.
  EXPECT_THROW(GL::Texture(GL_TEXTURE_2D, GL_R8, 1 << 20, 4), std::runtime_error);  // beyond the driver's limit
}

TEST_F(TextureTest, CreateFromExistingAdoptsTheName) {
  GLuint name = 0;
  // glCreateTextures ties the name to its target at once, whereas a name from glGenTextures has no
  // target until it is first bound. The mismatch check below relies on a known target.
  glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &name);
  glTextureStorage3D(name, 2, GL_RG16, 6, 4, 3);
  {
    // Only target and name are passed in, so format, size and level count have to come from the GL
    // object itself.
    auto texture = GL::Texture::createFromExisting(GL_TEXTURE_2D_ARRAY, name);
    EXPECT_EQ(texture->id(), name);
    EXPECT_EQ(texture->internalFormat(), static_cast<GLenum>(GL_RG16));
    EXPECT_EQ(texture->width(), 6);
    EXPECT_EQ(texture->height(), 4);
    EXPECT_EQ(texture->depth(), 3);
    EXPECT_EQ(texture->levels(), 2);
    // The name belongs to an array texture, so adopting it as a 3D texture is refused. The first
    // wrapper still owns it at this point.
    EXPECT_THROW(GL::Texture::createFromExisting(GL_TEXTURE_3D, name), std::invalid_argument);
  }
  EXPECT_FALSE(glIsTexture(name)) << "the adopted texture is deleted with its owner";
  EXPECT_THROW(GL::Texture::createFromExisting(GL_TEXTURE_2D, 0), std::invalid_argument);
  EXPECT_THROW(GL::Texture::createFromExisting(GL_TEXTURE_2D, 987654), std::invalid_argument);
}

TEST_F(TextureTest, FramebufferRendersIntoEachLayerOf3DTexture) {
  Testing::TestShaders::instance();
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/Value.frag");
  constexpr int width = 3, height = 2, slices = 4;
  GL::Texture volume(GL_TEXTURE_3D, GL_R32F, width, height, slices);
  GL::Framebuffer framebuffer;
  // The guard lives to the end of the test, so the framebuffer stays bound through all the draws.
  auto bound = framebuffer.guardedBind();
  // Matches the size of one slice, so the square covers each of its 6 pixels.
  glViewport(0, 0, width, height);
  program->enable();
  GL::FullscreenSquare square;
  for (int layer = 0; layer < slices; ++layer) {
    // Attaching the next slice replaces the previous one at attachment 0. Completeness is checked
    // after each change, before anything is drawn.
    framebuffer.attachLayer(volume, 0, layer);
    framebuffer.setDrawBuffers();
    framebuffer.checkComplete();
    // Slices receive 0.5, 1.5, 2.5 and 3.5. Floats hold these exactly, which permits the strict
    // comparison below, and no slice expects 0 or its neighbour's value.
    program->setArgument("u_value", Eigen::Vector4f(static_cast<float>(layer) + 0.5f, 0, 0, 1));
    square.drawFilled();
  }
  program->disable();
  framebuffer.detachAll();

  std::vector<float> values(width * height * slices);
  // One download returns the whole level, slice after slice: 24 floats, with pixel i of slice z at
  // index z * 6 + i.
  volume.download(GL_RED, GL_FLOAT, values.data(), values.size() * sizeof(float));
  for (int z = 0; z < slices; ++z)
    for (int i = 0; i < width * height; ++i)
      EXPECT_EQ(values[static_cast<size_t>(z * width * height + i)], z + 0.5f) << "slice " << z;

  // Valid layers run from 0 to 3, so 4 is the first one out of range.
  EXPECT_THROW(framebuffer.attachLayer(volume, 0, slices), std::invalid_argument);
  EXPECT_THROW(framebuffer.attachLayer(volume, 0, 0, 1), std::invalid_argument);
  GL::Texture flat(GL_TEXTURE_2D, GL_R8, 2, 2);
  EXPECT_THROW(framebuffer.attachLayer(flat, 0, 0), std::invalid_argument);
}

TEST_F(TextureTest, FramebufferReportsIncompletenessAndRestoresBinding) {
  GL::Framebuffer outer, inner;
  // Written as try and catch because the message matters too: it must name the GL status. Reaching
  // the line after the call means nothing was thrown.
  try {
    outer.checkComplete();
    ADD_FAILURE() << "a framebuffer without attachments is complete";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT"));
  }
  EXPECT_FALSE(outer.isComplete());

  GL::Texture color(GL_TEXTURE_2D, GL_RGBA8, 2, 2);
  outer.attach(color, 0);
  outer.setDrawBuffers();
  EXPECT_TRUE(outer.isComplete());
  outer.detach(0);
  EXPECT_FALSE(outer.isComplete());
  EXPECT_THROW(outer.attach(color, 0, 3), std::invalid_argument);

  // A framebuffer other than 0 is bound first, so that restoring the previous binding can be told
  // apart from simply unbinding.
  outer.bind();
  {
    auto guard = inner.guardedBind();
    EXPECT_EQ(integer(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(inner.id()));
  }
  EXPECT_EQ(integer(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(outer.id()));
  EXPECT_EQ(integer(GL_READ_FRAMEBUFFER_BINDING), static_cast<GLint>(outer.id()));
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

TEST_F(TextureTest, StateGuardRestoresSavedGroupsOnce) {
  Testing::TestShaders::instance();
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/Value.frag");
  GL::Framebuffer framebuffer;
  // These values are deliberately unlike the ones set inside the scope, so a group that is not
  // restored fails a check below.
  glViewport(1, 2, 3, 4);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  {
    // At this point no program is in use and framebuffer 0 is bound. The scope leaves both
    // changed, and the guard alone has to undo that.
    GL::StateGuard guard(GL::StateGuard::State::All);
    glViewport(0, 0, 10, 10);
    program->enable();
    framebuffer.bind();
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
  }
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 3, 4}));
  EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(integer(GL_DRAW_FRAMEBUFFER_BINDING), 0);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  // glBlendFunc sets the colour and alpha factors together. Reading the source from the RGB pair
  // and the destination from the alpha pair covers both.
  EXPECT_EQ(integer(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
  EXPECT_EQ(integer(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_EQ(integer(GL_DEPTH_FUNC), GL_LESS);

  // restoreState() restores at once; the end of the scope then leaves later changes alone.
  {
    GL::StateGuard guard(GL::StateGuard::State::Viewport);
    glViewport(0, 0, 5, 5);
    guard.restoreState();
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Index 2 is the viewport's width, back at the 3 set at the start of the test.
    EXPECT_EQ(viewport[2], 3);
    glViewport(0, 0, 6, 6);
  }
  // A second restore by the guard's destructor would bring the width back to 3.
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 6);
  glDisable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ZERO);
}

TEST_F(TextureTest, SamplerFilteringAndWrappingOverrideTheTexture) {
  Testing::TestShaders::instance();
  auto program = GL::Program::createVertexFragment("Test/Square.vert", "Test/Sample.frag");
  // As normalised R8 values the two texels read as 0.0 and 1.0, so a linearly filtered sample
  // equals the weight of the second texel.
  const uint8_t texels[2] = {0, 255};
  GL::Texture texture(GL_TEXTURE_2D, GL_R8, 2, 1);
  texture.upload(GL_RED, GL_UNSIGNED_BYTE, texels, sizeof(texels));
  GL::Texture target(GL_TEXTURE_2D, GL_R32F, 1, 1);
  GL::Framebuffer framebuffer;
  framebuffer.attach(target, 0);
  framebuffer.setDrawBuffers();
  auto bound = framebuffer.guardedBind();
  GL::StateGuard state(GL::StateGuard::State::Viewport);
  glViewport(0, 0, 1, 1);
  GL::FullscreenSquare square;
  texture.bind(0);
  program->enable();
  // Draws the single pixel of the target with the given u and reads it back. It relies on the
  // program being enabled, the framebuffer bound and the texture on unit 0. The starting value of
  // -1 lies outside the range the texture can yield.
  auto sample = [&](float u) {
    program->setArgument("u_coordinate", Eigen::Vector2f(u, 0.5f));
    square.drawFilled();
    float value = -1;
    target.download(GL_RED, GL_FLOAT, &value, sizeof(value));
    return value;
  };
  // u = 0.4 lies 0.3 texels past the first texel's centre.
  EXPECT_NEAR(sample(0.4f), 0.3f, 0.01f) << "textures filter linearly by default";
  GL::Sampler sampler;
  sampler.setFiltering(GL_NEAREST, GL_NEAREST);
  // A sampler object bound to a unit takes precedence over the filtering and wrapping stored in
  // the texture there. With nearest filtering, u = 0.4 falls at 0.8 of 2 texels, inside the first
  // one, and reads 0.
  sampler.bind(0);
  EXPECT_EQ(sample(0.4f), 0.f);
  EXPECT_EQ(sample(1.4f), 1.f) << "clamp to edge by default";
  // The sampler stays bound and the change applies to the next draw. Repeating turns 1.4 into 0.4,
  // which lands in the first texel again, while clamping gave the last one.
  sampler.setWrapping(GL_REPEAT);
  EXPECT_EQ(sample(1.4f), 0.f);
  sampler.unbind(0);
  EXPECT_NEAR(sample(0.4f), 0.3f, 0.01f);
  program->disable();
  texture.unbind(0);
}

TEST_F(TextureTest, BuffersUploadDownloadAndCheckRanges) {
  GL::ShaderStorageBuffer buffer(GL_DYNAMIC_DRAW);
  const std::vector<int32_t> initial = {1, 2, 3, 4, 5, 6};
  buffer.allocateBuffer(initial.size() * sizeof(int32_t), initial.data());
  EXPECT_EQ(buffer.size(), 24u);

  GL::Buffer other(GL_SHADER_STORAGE_BUFFER);
  // Occupies the same target, so an update that binds its own buffer and does not put this one
  // back is noticed.
  other.bind();
  const int32_t patch[2] = {-10, -20};
  // The offset is in bytes: 8 skips two integers, so the patch replaces the 3 and the 4.
  buffer.glBufferSubDataImpl(GL_SHADER_STORAGE_BUFFER, 2 * sizeof(int32_t), sizeof(patch), patch);
  EXPECT_EQ(integer(GL_SHADER_STORAGE_BUFFER_BINDING), static_cast<GLint>(other.id())) << "the binding is kept";
  other.unbind();

  std::vector<int32_t> back(6);
  buffer.download(0, 24, back.data());
  EXPECT_EQ(back, (std::vector<int32_t>{1, 2, -10, -20, 5, 6}));
  // Bytes 20 to 27 start inside the 24-byte buffer but run past its end.
  EXPECT_THROW(buffer.glBufferSubDataImpl(GL_SHADER_STORAGE_BUFFER, 20, 8, patch), std::out_of_range);
  // Here the offset itself is already behind the end.
  EXPECT_THROW(buffer.download(25, 1, back.data()), std::out_of_range);
  EXPECT_THROW(GL::Buffer(0x1234), std::invalid_argument);

  buffer.bindBase(3);
  GLint bound = 0;
  // Indexed binding points have their own query; the plain one reports only the target's general
  // binding.
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 3, &bound);
  EXPECT_EQ(bound, static_cast<GLint>(buffer.id()));
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, 0);
}

}  // namespace
