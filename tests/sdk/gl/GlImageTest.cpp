/*
 * Moves images between main memory and textures and expects them back byte for byte. Patterns that
 * reach the ends of the integer ranges are uploaded by constructing a GlImage and read back with
 * download(), over types, channel counts and slice counts. Further tests cover raw data, input
 * that is refused, the exchange of textures between two images, binding to a texture unit, and
 * wrapping a texture made with plain OpenGL calls.
 */
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

using namespace Velkaron;

namespace {

using GlImageTest = Testing::GlTestContext;

// Values that use each type's range, including both ends, and differ between neighbours.
template <typename T>
void fillPattern(TypedImage<T>& image) {
  // Repeats in steps of three so that neighbours differ. For 8-bit values the first three are 255,
  // 7919 % 255 = 14 and 15838 % 255 = 28; for signed 16-bit values they are -32768, 32767 and
  // -15838. The branches are chosen at compile time for the type.
  T* p = image.pointer();
  for (size_t i = 0; i < image.valueCount(); ++i) {
    if constexpr (std::is_floating_point_v<T>)
      p[i] = static_cast<T>(i) * -1.75f + 1e6f * static_cast<T>(i % 3);
    else if constexpr (std::is_signed_v<T>)  // both ends of the range, and values between
      p[i] = static_cast<T>(i % 3 == 0 ? std::numeric_limits<T>::lowest()
                                       : i % 3 == 1 ? std::numeric_limits<T>::max() : -static_cast<int>((i * 7919) % 30000));
    else
      p[i] = static_cast<T>(i % 3 == 0 ? std::numeric_limits<T>::max() : (i * 7919) % std::numeric_limits<T>::max());
  }
}

// The casts rely on MemImage::create() returning the TypedImage that belongs to the pixel type. A
// type without a pattern fails the test but still returns an image, its content not set here.
std::unique_ptr<MemImage> patternImage(PixelType type, int width, int height, int slices, int channels) {
  auto image = MemImage::create(ImageDescriptor(type, width, height, slices, channels));
  switch (type) {
    case PixelType::UByte: fillPattern(static_cast<TypedImage<uint8_t>&>(*image)); break;
    case PixelType::UShort: fillPattern(static_cast<TypedImage<uint16_t>&>(*image)); break;
    case PixelType::Short: fillPattern(static_cast<TypedImage<int16_t>&>(*image)); break;
    case PixelType::Float: fillPattern(static_cast<TypedImage<float>&>(*image)); break;
    default: ADD_FAILURE() << "no pattern for this type";
  }
  return image;
}

// The sizes are compared first, so memcmp() never reads past the end of the smaller image.
bool sameBytes(const MemImage& a, const MemImage& b) {
  return a.byteSize() == b.byteSize() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

TEST_F(GlImageTest, MemImageRoundTripsInEveryTypeChannelCountAndDimension) {
  for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Short, PixelType::Float})
    for (int channels = 1; channels <= 4; ++channels)
      for (int slices : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(type) << ", " << channels << " channels, "
                                          << slices << " slices");
        // Odd widths: no row is a multiple of 4 bytes.
        auto image = patternImage(type, 7, 5, slices, channels);
        // A single-channel 8-bit row is 7 bytes here. OpenGL's default row alignment of 4 would
        // step by 8, shifting each further row unless the transfer allows for it.
        GlImage gl(*image);
        EXPECT_EQ(gl.dimension(), slices > 1 ? 3 : 2);
        EXPECT_EQ(gl.width(), 7);
        EXPECT_EQ(gl.height(), 5);
        EXPECT_EQ(gl.slices(), slices);
        auto back = gl.download();
        EXPECT_EQ(back->descriptor(), image->descriptor());
        EXPECT_TRUE(sameBytes(*image, *back));
      }
}

TEST_F(GlImageTest, ConstructsFromRawDataAndRejectsWhatHasNoTexture) {
  // Three RGB pixels in one row of 9 bytes, without padding.
  const uint8_t rgb[3 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  GlImage image(PixelType::UByte, 3, 1, 1, 3, 0, rgb);
  EXPECT_EQ(image.internalFormat(), static_cast<GLenum>(GL_RGB8));
  auto back = image.download();
  EXPECT_EQ(std::memcmp(back->data(), rgb, sizeof(rgb)), 0);

  // Refused in turn: double values, five channels, and a width of zero.
  EXPECT_THROW(GlImage(PixelType::Double, 2, 2), std::invalid_argument);
  EXPECT_THROW(GlImage(PixelType::Float, 2, 2, 1, 5), std::invalid_argument);
  EXPECT_THROW(GlImage(PixelType::Float, 0, 2), std::invalid_argument);

  // Two rows against the image's one: neither direction resizes anything, both throw.
  auto wrongSize = MemImage::create(ImageDescriptor(PixelType::UByte, 3, 2, 1, 3));
  EXPECT_THROW(image.download(*wrongSize), std::invalid_argument);
  EXPECT_THROW(image.upload(*wrongSize), std::invalid_argument);
  // Same layout but 16-bit values; no conversion takes place.
  auto wrongType = MemImage::create(ImageDescriptor(PixelType::UShort, 3, 1, 1, 3));
  EXPECT_THROW(image.download(*wrongType), std::invalid_argument);
}

TEST_F(GlImageTest, SwapTexIdExchangesTexturesAndBindUsesTheUnit) {
  auto first = patternImage(PixelType::Float, 4, 3, 1, 1);
  auto second = patternImage(PixelType::UByte, 5, 2, 2, 2);
  // The two differ in type, size, channels and number of slices, so a property left behind by the
  // swap would show.
  GlImage a(*first), b(*second);
  // Noted before the swap, to follow the textures by name afterwards.
  const GLuint aName = a.texture().id(), bName = b.texture().id();
  a.swapTexID(b);
  EXPECT_EQ(a.texture().id(), bName);
  EXPECT_EQ(b.texture().id(), aName);
  // Each download has to use the format and size that came along with the other texture.
  EXPECT_TRUE(sameBytes(*a.download(), *second));
  EXPECT_TRUE(sameBytes(*b.download(), *first));
  EXPECT_EQ(a.type(), PixelType::UByte);
  EXPECT_EQ(a.dimension(), 3);

  b.bind(5);
  GLint bound = 0;
  // The binding query answers for the active unit, so unit 5 has to be selected first. The 2D
  // binding is the right one because `b` now holds the single-slice texture.
  glActiveTexture(GL_TEXTURE5);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, static_cast<GLint>(aName));
  // No unit is passed: the image itself has to know that it was bound to unit 5.
  b.unbind();
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(GlImageTest, WrapsAnExistingTexture) {
  GLuint name = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &name);
  // Storage comes before wrapping, since the image takes its type and channels from the texture's
  // format: GL_RG16 reads as two channels of unsigned 16-bit values.
  glTextureStorage2D(name, 1, GL_RG16, 3, 3);
  GlImage image(GL::Texture::createFromExisting(GL_TEXTURE_2D, name));
  EXPECT_EQ(image.type(), PixelType::UShort);
  EXPECT_EQ(image.channels(), 2);
  auto content = patternImage(PixelType::UShort, 3, 3, 1, 2);
  image.upload(*content);
  EXPECT_TRUE(sameBytes(*image.download(), *content));
  EXPECT_THROW(GlImage(std::unique_ptr<GL::Texture>()), std::invalid_argument);
}

}  // namespace
