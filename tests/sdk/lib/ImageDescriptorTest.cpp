/*
 * These tests pin down how an image's layout is described and how pixel memory follows from it. A
 * descriptor built from type, size, channels and spacing is checked for validity, byte sizes,
 * coordinate mappings, tolerant comparison and a round trip through Properties. The later tests
 * hand descriptors to MemImage::create and check that the image which comes back has the matching
 * TypedImage type, zeroed pixels and the expected interleaved order. Nearly all descriptors come
 * from one small helper, so each case spells out just the values it varies.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Velkaron;

namespace {
// The constructor takes no spacing, so it is set in a second step together with the metric flag.
// By default the result has one slice, one channel and unit metric spacing.
ImageDescriptor desc(PixelType t, int w, int h, int s = 1, int c = 1, Eigen::Vector3d spacing = {1, 1, 1},
                     bool metric = true) {
  ImageDescriptor d(t, w, h, s, c);
  d.setSpacing(spacing, metric);
  return d;
}
}  // namespace

TEST(ImageDescriptor, Validity) {
  // NaN makes every ordered comparison false, so a validity check written as "spacing <= 0 is
  // invalid" would let it pass. Its case below guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    ImageDescriptor d;
    bool valid;
  } cases[] = {
      {"default", ImageDescriptor(), false},
      {"plain 2D", desc(PixelType::UByte, 4, 3), true},
      {"zero width", desc(PixelType::UByte, 0, 3), false},
      {"zero slices", desc(PixelType::UByte, 4, 3, 0), false},
      {"no channels", desc(PixelType::Float, 4, 3, 1, 0), false},
      {"unknown type code", desc(static_cast<PixelType>(1234), 4, 3), false},
      {"zero spacing", desc(PixelType::UByte, 4, 3, 1, 1, {0, 1, 1}), false},
      {"negative spacing", desc(PixelType::UByte, 4, 3, 1, 1, {1, -1, 1}), false},
      {"NaN spacing", desc(PixelType::UByte, 4, 3, 1, 1, {1, 1, nan}), false},
  };
  // The case name is streamed into the message because all cases share one EXPECT line.
  for (const Case& c : cases)
    EXPECT_EQ(c.d.isValid(), c.valid) << c.what;
}

TEST(ImageDescriptor, SizesInBytes) {
  // 4 x 3 x 2 gives 24 pixels. Each holds 2 channels of 4 bytes, so 8 bytes per pixel and 24 * 8 =
  // 192 bytes in total. pixelCount() therefore does not count channels.
  const ImageDescriptor d = desc(PixelType::Float, 4, 3, 2, 2);
  EXPECT_EQ(d.typeSize(), 4u);
  EXPECT_EQ(d.pixelSize(), 8u);
  EXPECT_EQ(d.pixelCount(), 24u);
  EXPECT_EQ(d.byteSize(), 192u);
  EXPECT_EQ(ImageDescriptor().byteSize(), 0u);
  // Three sizes of about 2^31 and 32 bytes per pixel need roughly 2^98 bytes, far more than a
  // 64-bit size can hold. The product must throw, since a wrapped result would look like a small
  // valid size.
  const int big = std::numeric_limits<int>::max();
  EXPECT_THROW(desc(PixelType::Double, big, big, big, 4).byteSize(), std::overflow_error);
}

TEST(ImageDescriptor, PixelAndImageCoordinates) {
  // 4 x 2 pixels of 0.5 x 2 mm: the image is 2 x 4 mm, its centre between pixels.
  const ImageDescriptor d = desc(PixelType::UByte, 4, 2, 1, 1, {0.5, 2.0, 3.0});
  EXPECT_TRUE(d.extent().isApprox(Eigen::Vector3d(2.0, 4.0, 3.0)));
  // The centre of 4 x 2 pixels is at pixel (1.5, 0.5), so pixel (0, 0) maps to ((0 - 1.5) * 0.5,
  // (0 - 0.5) * 2) = (-0.75, -1). With a single slice, z = 0 is already the centre.
  EXPECT_TRUE(d.pixelToImage({0, 0, 0}).isApprox(Eigen::Vector3d(-0.75, -1.0, 0.0)));
  EXPECT_TRUE(d.pixelToImage({3, 1, 0}).isApprox(Eigen::Vector3d(0.75, 1.0, 0.0)));
  EXPECT_TRUE(d.pixelToImage({1.5, 0.5, 0}).isZero());
  // The outer edge of the first pixel lies at minus half the extent.
  EXPECT_TRUE(d.pixelToImage({-0.5, -0.5, 0}).head<2>().isApprox(-d.extent().head<2>() / 2));

  // An off-centre, fractional position shows sign or axis mix-ups that the symmetric corner pixels
  // could hide. The matrix form and the function must agree on it.
  const Eigen::Vector3d p(2.25, 0.75, 0.0);
  const Eigen::Vector4d ph(p.x(), p.y(), p.z(), 1.0);
  EXPECT_TRUE((d.pixelToImageMatrix() * ph).head<3>().isApprox(d.pixelToImage(p)));
  EXPECT_TRUE(d.imageToPixel(d.pixelToImage(p)).isApprox(p));
  EXPECT_TRUE((d.imageToPixelMatrix() * d.pixelToImageMatrix()).isApprox(Eigen::Matrix4d::Identity()));

  // Texture coordinates run from the first pixel's outer edge (0) to the last one's (1); a
  // pixel's centre is at (pixel + 0.5) / size. The image's own matrix goes back.
  const Eigen::Matrix4d textureToImage = d.textureToImageMatrix();
  // Texture z = 0.5 is the middle of the single slice. Only x and y are compared here, as the
  // corner is meant within the image plane.
  EXPECT_TRUE((textureToImage * Eigen::Vector4d(0, 0, 0.5, 1)).head<2>().isApprox(-d.extent().head<2>() / 2));
  EXPECT_TRUE((textureToImage * Eigen::Vector4d(2.5 / 4, 1.5 / 2, 0.5, 1)).head<3>().isApprox(d.pixelToImage({2, 1, 0})));
  SharedImage image(MemImage::create(d));
  EXPECT_TRUE((image.imageToTextureMatrix() * textureToImage).isApprox(Eigen::Matrix4d::Identity()));
}

TEST(ImageDescriptor, ComparisonFlags) {
  using C = ImageDescriptor::Comparison;
  // The descriptors below differ from this one, or from the mask, in one respect at a time, so
  // that each expectation can be traced to a single property.
  const ImageDescriptor image = desc(PixelType::Float, 64, 48, 1, 3, {0.3, 0.3, 1});
  const ImageDescriptor mask = desc(PixelType::UByte, 64, 48, 1, 1, {0.3, 0.3, 1});
  const ImageDescriptor otherSpacing = desc(PixelType::UByte, 64, 48, 1, 1, {0.31, 0.3, 1});
  const ImageDescriptor otherSize = desc(PixelType::UByte, 64, 47, 1, 1, {0.3, 0.3, 1});
  const ImageDescriptor otherSlices = desc(PixelType::UByte, 64, 48, 2, 1, {0.3, 0.3, 1});
  const ImageDescriptor notMetric = desc(PixelType::UByte, 64, 48, 1, 1, {0.3, 0.3, 1}, false);
  // A relative deviation of 1e-9 lies inside the tolerance of isApprox() but still makes
  // operator== return false.
  const ImageDescriptor nearlySame = desc(PixelType::Float, 64, 48, 1, 3, {0.3 * (1 + 1e-9), 0.3, 1});
  // The expectations below show what the two combinations do: both accept another pixel type and
  // channel count and both refuse another size, slice count or metric flag. They differ in the
  // spacing, where 0.31 against 0.3 fails maskFits and passes labelFits.
  const auto maskFits = static_cast<C>(0x71);
  const auto labelFits = static_cast<C>(0x61);

  EXPECT_TRUE(mask.isApprox(image, maskFits));
  EXPECT_FALSE(mask.isApprox(image));
  EXPECT_FALSE(otherSpacing.isApprox(image, maskFits));
  EXPECT_TRUE(otherSpacing.isApprox(image, labelFits));
  EXPECT_FALSE(otherSize.isApprox(image, labelFits));
  EXPECT_FALSE(otherSlices.isApprox(image, labelFits));
  EXPECT_FALSE(notMetric.isApprox(image, labelFits));
  EXPECT_TRUE(nearlySame.isApprox(image));
  EXPECT_FALSE(nearlySame == image);
  EXPECT_FALSE(mask.isApprox(image, C::PixelType));
  EXPECT_FALSE(mask.isApprox(image, C::Channels));
  // With no flag set nothing is compared, so even descriptors of different type and channel count
  // match.
  EXPECT_TRUE(mask.isApprox(image, {}));
}

TEST(ImageDescriptor, PixelBufferCompatibility) {
  // Four 8-bit channels fit where one float does; the spacing does not matter.
  const ImageDescriptor rgba = desc(PixelType::UByte, 8, 8, 1, 4, {1, 1, 1});
  const ImageDescriptor f = desc(PixelType::Float, 8, 8, 1, 1, {2, 2, 2});
  // What counts is the bytes per pixel at equal dimensions: 4 * 1 byte equals 1 * 4 bytes. Two
  // float channels need 8 bytes, and a ninth row changes the size, so the next two checks fail to
  // match.
  EXPECT_TRUE(rgba.isPixelBufferCompatible(f));
  EXPECT_FALSE(rgba.isPixelBufferCompatible(desc(PixelType::Float, 8, 8, 1, 2)));
  EXPECT_FALSE(rgba.isPixelBufferCompatible(desc(PixelType::UByte, 8, 9, 1, 4)));
}

TEST(ImageDescriptor, ConfigurationRoundTrip) {
  // The sizes, channels and spacings all differ from one another, so a key that is dropped or
  // swapped with another breaks the equality below.
  const ImageDescriptor d = desc(PixelType::UShort, 7, 5, 3, 2, {0.25, 0.5, 1.5}, true);
  Properties p("imgDesc");
  d.configuration(&p);
  ImageDescriptor read;
  read.configure(&p);
  EXPECT_EQ(read, d);

  // Missing keys keep their value; an unknown pixel type code is not taken.
  Properties partial;
  // The code 77 must be skipped without discarding the rest: the valid channel count that comes
  // with it is still taken.
  partial.setParam("pixelType", 77);
  partial.setParam("channels", 4);
  read.configure(&partial);
  EXPECT_EQ(read.pixelType(), PixelType::UShort);
  EXPECT_EQ(read.channels(), 4);
  EXPECT_EQ(read.dimensions(), d.dimensions());
  // Both directions must accept a null pointer. There is nothing to compare afterwards; the test
  // passes if the calls return normally.
  read.configure(nullptr);
  d.configuration(nullptr);
}

TEST(MemImage, CreatesTheTypedImageOfItsPixelType) {
  // The tag's value is unused; its type names the C++ type that the pixel type must map to. The
  // dynamic_cast gives null for any other TypedImage, and the ASSERT then leaves just this lambda,
  // so the remaining types are still checked.
  const auto check = [](PixelType type, auto tag) {
    using T = decltype(tag);
    auto image = MemImage::create(ImageDescriptor(type, 3, 2, 2, 2));
    auto* typed = dynamic_cast<TypedImage<T>*>(image.get());
    ASSERT_NE(typed, nullptr) << static_cast<int>(type);
    // 3 x 2 pixels, 2 slices and 2 channels make 24 values.
    EXPECT_EQ(image->byteSize(), 24 * sizeof(T));
    for (size_t k = 0; k < typed->valueCount(); ++k)
      EXPECT_EQ(typed->pointer()[k], T(0));
  };
  check(PixelType::Byte, int8_t());
  check(PixelType::UByte, uint8_t());
  check(PixelType::Short, int16_t());
  check(PixelType::UShort, uint16_t());
  check(PixelType::Int, int32_t());
  check(PixelType::UInt, uint32_t());
  check(PixelType::Float, float());
  check(PixelType::Double, double());
  EXPECT_THROW(MemImage::create(ImageDescriptor()), std::invalid_argument);
  // The descriptor is valid in itself, but its UByte type contradicts the float template argument.
  EXPECT_THROW(TypedImage<float>(ImageDescriptor(PixelType::UByte, 2, 2)), std::invalid_argument);
}

TEST(MemImage, LayoutAccessAndClone) {
  TypedImage<int16_t> image(3, 2, 2, 2);
  // This is the last element: ((1 * 2 + 1) * 3 + 2) * 2 + 1 = 23 of 24 values, so each stride
  // enters the result.
  image.at(2, 1, 1, 1) = -7;
  // ((z * height + y) * width + x) * channels + c
  EXPECT_EQ(image.pointer()[((1 * 2 + 1) * 3 + 2) * 2 + 1], -7);
  EXPECT_EQ(image.valueAsDouble(2, 1, 1, 1), -7.0);

  auto copy = image.cloneTyped();
  EXPECT_EQ(copy->at(2, 1, 1, 1), -7);
  copy->at(2, 1, 1, 1) = 5;
  EXPECT_EQ(image.at(2, 1, 1, 1), -7) << "a clone owns its own pixels";
  EXPECT_EQ(copy->descriptor(), image.descriptor());

  // A plain try block is used because the message is checked too: it must state the image size.
  try {
    image.at(3, 0, 0, 0);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("3 x 2 x 2"), std::string::npos) << e.what();
  }
  EXPECT_THROW(image.at(0, 0, 0, 2), std::out_of_range);
  // A negative index must be caught as well, not just one past the end.
  EXPECT_THROW(image.at(-1, 0), std::out_of_range);
}
