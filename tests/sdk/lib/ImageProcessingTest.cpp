/*
 * Geometric and value operations on images are checked here against a synthetic ramp whose value
 * encodes its own pixel position. Since a value tells which source pixel it came from, each test
 * states where an output pixel should originate and compares it with the ramp formula.
 * Table-driven cases cover ordinary input, clipping at the borders and invalid arguments. Most
 * operations return a new image, but flipping works in place and copying writes into a given
 * target.
 */
#include "sdk/lib/ImageProcessing.h"

#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

/// A 2-channel 5 x 4 x 2 image whose value at (x, y, z, c) is 100 z + 10 y + x + 0.5 c,
/// with spacing (0.5, 0.25, 2).
std::unique_ptr<TypedImage<float>> ramp() {
  // With x < 5 and y < 4 no two positions share a value. All values are multiples of 0.5 up to
  // 134.5, which float holds exactly, so the tests can compare with ASSERT_EQ.
  auto ptr = std::make_unique<TypedImage<float>>(5, 4, 2, 2);
  TypedImage<float>& img = *ptr;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 2; ++c)
          img.at(x, y, z, c) = 100.f * z + 10.f * y + x + 0.5f * c;
  img.setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
  return ptr;
}

// The coordinates are doubles so that positions between pixels, such as block centres, can be
// evaluated too.
float rampValue(double x, double y, double z, int c) { return float(100 * z + 10 * y + x + 0.5 * c); }

}  // namespace

TEST(ImageProcessing, Cropped) {
  const auto ptr = ramp();
  const TypedImage<float>& img = *ptr;
  // A negative size runs to the far border: from x = 3 of 5 columns 2 remain, from y = 2 of 4 rows
  // 2 remain. A box that sticks out is cut, so 5 columns from x = 4 leave 1.
  struct Case {
    const char* name;
    Eigen::Vector3i size, start;
    Eigen::Vector3i dims, first;  // expected size and the source pixel of output (0, 0, 0)
  } cases[] = {
      {"inside", {2, 2, 1}, {1, 1, 1}, {2, 2, 1}, {1, 1, 1}},
      {"negative size: to the end", {-1, -1, -1}, {3, 2, 0}, {2, 2, 2}, {3, 2, 0}},
      {"negative start: from 0", {2, 3, 1}, {-1, -1, -1}, {2, 3, 1}, {0, 0, 0}},
      {"clipped at the far side", {5, 4, 2}, {4, 1, 0}, {1, 3, 2}, {4, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ImageProcessing::createCropped(img, c.size, c.start);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->descriptor().dimensions(), c.dims);
    EXPECT_EQ(out->channels(), 2);
    // Cropping removes pixels but does not change their physical size.
    EXPECT_EQ(out->descriptor().spacing(), img.descriptor().spacing());
    const auto& t = static_cast<const TypedImage<float>&>(*out);
    // Channel 1 is read rather than channel 0, so an operation that copies just the first channel
    // is noticed.
    for (int z = 0; z < c.dims.z(); ++z)
      for (int y = 0; y < c.dims.y(); ++y)
        for (int x = 0; x < c.dims.x(); ++x)
          ASSERT_EQ(t.at(x, y, z, 1), rampValue(c.first.x() + x, c.first.y() + y, c.first.z() + z, 1));
  }
  // Columns end at x = 4, so this box holds no pixel. The result is null and not an exception,
  // which callers have to check.
  EXPECT_EQ(ImageProcessing::createCropped(img, {2, 2, 1}, {5, 0, 0}), nullptr) << "starts beyond the image";
  EXPECT_EQ(ImageProcessing::createCropped(img, {0, 2, 1}, {0, 0, 0}), nullptr) << "empty size";
}

TEST(ImageProcessing, DownsampledAveragesBlocksAndScalesTheSpacing) {
  const auto ptr = ramp();
  const TypedImage<float>& img = *ptr;
  // 5 columns in blocks of 2 give 2 full blocks. The fifth column is dropped, or with
  // keepRemainder becomes a third, narrower block.
  struct Case {
    int fx, fy, fz;
    bool keepRemainder;
    Eigen::Vector3i dims;
  } cases[] = {
      {2, 2, 1, false, {2, 2, 2}},
      {2, 2, 1, true, {3, 2, 2}},
      {1, 1, 2, false, {5, 4, 1}},
      {5, 4, 2, false, {1, 1, 1}},
      {8, 8, 8, false, {1, 1, 1}},  // larger than the image: one pixel of everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fx << c.fy << c.fz << c.keepRemainder);
    auto out = ImageProcessing::createDownsampled(img, c.fx, c.fy, c.fz, c.keepRemainder, 1);
    ASSERT_EQ(out->descriptor().dimensions(), c.dims);
    // The spacing grows by the requested factor even if the block is cut off: factor 8 on 5
    // columns of 0.5 mm still gives 4 mm.
    EXPECT_TRUE(out->descriptor().spacing().isApprox(Eigen::Vector3d(0.5 * c.fx, 0.25 * c.fy, 2.0 * c.fz)));
    EXPECT_TRUE(out->descriptor().isMetric());
    const auto& t = static_cast<const TypedImage<float>&>(*out);
    // The ramp is linear: a block's mean is the value at the block's centre.
    for (int x = 0; x < c.dims.x(); ++x) {
      // The block is clipped to the image before its centre is taken. For the kept remainder x0 =
      // 4 and x1 = 5, so the mean is that of column 4 alone. For a full 2 x 2 block at the origin
      // the centre is (0.5, 0.5), giving 5 + 0.5 + 0.5 = 6 in channel 1.
      const int x0 = x * c.fx, x1 = std::min(x0 + c.fx, 5);
      const int y1 = std::min(c.fy, 4), z1 = std::min(c.fz, 2);
      EXPECT_FLOAT_EQ(t.at(x, 0, 0, 1), rampValue((x0 + x1 - 1) / 2.0, (y1 - 1) / 2.0, (z1 - 1) / 2.0, 1));
    }
  }

  // Integer pixels need rounding: the mean of 1 and 2 is 1.5, which plain truncation would turn
  // into 1.
  TypedImage<unsigned char> bytes(2, 1, 1, 1);
  bytes.at(0, 0) = 1;
  bytes.at(1, 0) = 2;
  auto rounded = ImageProcessing::createDownsampled(bytes, 2, 1, 1, false, 1);
  EXPECT_EQ(static_cast<TypedImage<unsigned char>&>(*rounded).at(0, 0), 2) << "1.5 rounds to nearest";

  // A factor of 0 would describe empty blocks and is refused.
  EXPECT_THROW(ImageProcessing::createDownsampled(img, 0, 1, 1, false, 1), std::invalid_argument);
  EXPECT_THROW(ImageProcessing::createDownsampled(img, 1, 1, 1, false, 7), std::invalid_argument);
}

TEST(ImageProcessing, Flipped) {
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    // Flipping overwrites its input, so each axis starts from a fresh ramp.
    auto ptr = ramp();
    TypedImage<float>& img = *ptr;
    ImageProcessing::computeFlipped(img, axis);
    const Eigen::Vector3i dims(5, 4, 2);
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
          Eigen::Vector3i p(x, y, z);
          // Flipping maps index i to n - 1 - i along one axis. For axis 0, output column 0 must
          // hold source column 4.
          p[axis] = dims[axis] - 1 - p[axis];
          ASSERT_EQ(img.at(x, y, z, 1), rampValue(p.x(), p.y(), p.z(), 1));
        }
  }
  auto img = ramp();
  EXPECT_THROW(ImageProcessing::computeFlipped(*img, 3), std::invalid_argument);
}

TEST(ImageProcessing, GrayscaleAveragesTheColourChannels) {
  // Pixel (x, y) of channel c holds 10 y + x + 7 c (+ 200 in the alpha channel).
  auto makeColourImage = [](int channels) {
    // The extra 200 marks the last channel of 2- and 4-channel images as alpha. The largest value,
    // 12 + 21 + 200 = 233, still fits into 8 bits.
    auto image = std::make_unique<TypedImage<uint8_t>>(3, 2, 1, channels);
    image->setSpacing({0.5, 0.25, 2}, true);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int c = 0; c < channels; ++c)
          image->at(x, y, 0, c) = uint8_t(10 * y + x + 7 * c + ((channels == 2 || channels == 4) && c == channels - 1 ? 200 : 0));
    return image;
  };
  // At (2, 1) the colours are 12, 19 and 26 with mean 19. If alpha were averaged in, RGBA would
  // give 290 / 4 = 72.5, so the expected 19 proves that it is left out.
  const struct {
    const char* name;
    int channels;
    int channel;
    double valueAt21;  // at x = 2, y = 1
  } cases[] = {
      {"grey", 1, -1, 12},
      {"grey with alpha: the grey", 2, -1, 12},
      {"RGB: the mean, rounded", 3, -1, 19},
      {"RGBA: the mean of R, G and B", 4, -1, 19},
      {"RGB: green only", 3, 1, 19},
      {"RGBA: alpha only", 4, 3, 12 + 21 + 200},
  };
  for (const auto& c : cases) {
    auto image = makeColourImage(c.channels);
    // Channel -1 asks for the average of the colour channels; an index from 0 up picks that
    // channel alone, alpha included.
    auto grey = ImageProcessing::createGrayscale(*image, c.channel, 0);
    ASSERT_EQ(grey->channels(), 1) << c.name;
    EXPECT_EQ(grey->pixelType(), PixelType::UByte) << c.name;
    EXPECT_EQ(grey->descriptor().dimensions(), Eigen::Vector3i(3, 2, 1)) << c.name;
    EXPECT_EQ(grey->descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 2)) << c.name;
    EXPECT_EQ(grey->valueAsDouble(2, 1), c.valueAt21) << c.name;
  }
  // (0 + 7 + 15) / 3 = 7.33 rounds to 7; floats keep the mean.
  auto rgb = makeColourImage(3);
  // Replacing the 14 of channel 2 by 15 makes the mean fractional, which the ramp's own values
  // never do.
  rgb->at(0, 0, 0, 2) = 15;
  EXPECT_EQ(ImageProcessing::createGrayscale(*rgb)->valueAsDouble(0, 0), 7);
  TypedImage<float> floats(1, 1, 1, 3);
  floats.at(0, 0, 0, 0) = 1;
  floats.at(0, 0, 0, 1) = 2;
  floats.at(0, 0, 0, 2) = 4;
  // The floating-point mean (1 + 2 + 4) / 3 must not be rounded as it is for bytes.
  EXPECT_FLOAT_EQ(float(ImageProcessing::createGrayscale(floats)->valueAsDouble(0, 0)), 7.0f / 3.0f);

  // Channel 3 is one past the last of an RGB image. In the next check -2 is refused too, so -1 is
  // the sole negative value with a meaning.
  EXPECT_THROW(ImageProcessing::createGrayscale(*rgb, 3, 0), std::invalid_argument);
  EXPECT_THROW(ImageProcessing::createGrayscale(*rgb, -2, 0), std::invalid_argument);
  EXPECT_THROW(ImageProcessing::createGrayscale(*rgb, -1, 1), std::invalid_argument);
}

TEST(ImageProcessing, RotatedByQuarterTurns) {
  // Each case gives the turned image's size and spacing and, for a turned pixel, the source
  // pixel of the 5 x 4 x 2 ramp it must hold.
  struct Case {
    const char* name;
    // A mirror of -1 means none, while 0 mirrors the turned image along its x axis.
    int axis, angle, mirror;
    Eigen::Vector3i dims;
    Eigen::Vector3d spacing;
    // The lambdas in the table capture nothing, so they convert to plain function pointers. They
    // go backwards, from an output pixel to its source.
    Eigen::Vector3i (*source)(int x, int y, int z);
  };
  // For z +90 the 5 x 4 slice becomes 4 x 5, and the spacings swap with the axes. Output (3, 1)
  // reads source (1, 3 - 3) = (1, 0), so row 0 ends up in the last column. Mirroring along x
  // replaces x by 3 - x, which leaves (y, x), a transposition.
  const Case cases[] = {
    {"z +90: first row becomes last column", 2, 90, -1, {4, 5, 2}, {0.25, 0.5, 2.0},
     [](int x, int y, int z) { return Eigen::Vector3i(y, 3 - x, z); }},
    {"z +90 mirrored along x: transposed", 2, 90, 0, {4, 5, 2}, {0.25, 0.5, 2.0},
     [](int x, int y, int z) { return Eigen::Vector3i(y, x, z); }},
    {"z -90", 2, -90, -1, {4, 5, 2}, {0.25, 0.5, 2.0},
     [](int x, int y, int z) { return Eigen::Vector3i(4 - y, x, z); }},
    {"z 180", 2, 180, -1, {5, 4, 2}, {0.5, 0.25, 2.0},
     [](int x, int y, int z) { return Eigen::Vector3i(4 - x, 3 - y, z); }},
    {"x +90 turns y towards z", 0, 90, -1, {5, 2, 4}, {0.5, 2.0, 0.25},
     [](int x, int y, int z) { return Eigen::Vector3i(x, z, 1 - y); }},
    {"y 360 changes nothing", 1, 360, -1, {5, 4, 2}, {0.5, 0.25, 2.0},
     [](int x, int y, int z) { return Eigen::Vector3i(x, y, z); }},
  };
  const auto source = ramp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto turned = ImageProcessing::createRotated(*source, c.axis, c.angle, c.mirror);
    ASSERT_EQ(turned->descriptor().dimensions(), c.dims);
    EXPECT_EQ(turned->descriptor().spacing(), c.spacing);
    EXPECT_EQ(turned->channels(), 2);
    const auto& typed = static_cast<const TypedImage<float>&>(*turned);
    for (int z = 0; z < c.dims.z(); ++z)
      for (int y = 0; y < c.dims.y(); ++y)
        for (int x = 0; x < c.dims.x(); ++x) {
          const Eigen::Vector3i from = c.source(x, y, z);
          ASSERT_EQ(typed.at(x, y, z, 1), rampValue(from.x(), from.y(), from.z(), 1)) << x << "," << y << "," << z;
        }
  }
  EXPECT_THROW(ImageProcessing::createRotated(*source, 3, 90), std::invalid_argument);
  // Only multiples of 90 degrees map pixels onto pixels without interpolation. 360 is accepted
  // above, 45 is not.
  EXPECT_THROW(ImageProcessing::createRotated(*source, 2, 45), std::invalid_argument);
  EXPECT_THROW(ImageProcessing::createRotated(*source, 2, 90, 3), std::invalid_argument);
}

TEST(ImageProcessing, CopyPixelDataIsClippedToBothImages) {
  const auto source = ramp();
  struct Case {
    const char* name;
    Eigen::Vector3i from, to, size;
    // The count is in pixels, not values: the "inside" box of 3 x 2 x 1 gives 6 although each
    // pixel has 2 channels.
    size_t copied;
  };
  // A box reaching beyond the target (or the source, or below 0) copies only its part inside.
  for (const Case& c : {Case{"inside", {1, 1, 0}, {2, 1, 1}, {3, 2, 1}, 6},
                        Case{"beyondTheTarget", {0, 0, 0}, {4, 3, 1}, {5, 4, 2}, 2},
                        Case{"negativeTarget", {0, 0, 0}, {-2, -1, 0}, {5, 4, 1}, 9},
                        Case{"beyondTheSource", {3, 2, 1}, {0, 0, 0}, {5, 4, 2}, 4},
                        Case{"nothingOverlaps", {0, 0, 0}, {6, 0, 0}, {5, 4, 2}, 0}}) {
    TypedImage<float> target(6, 4, 2, 2);
    // The ramp has no negative value, so -1 marks the pixels that were not written.
    target.fill(-1.f);
    EXPECT_EQ(ImageProcessing::copyPixelData(*source, target, c.from, c.to, c.size), c.copied) << c.name;
    size_t written = 0;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
          // This undoes the shift of the copy: the target pixel minus the box's target corner plus
          // its source corner is the pixel it was read from. For the target corner (-2, -1, 0),
          // target (0, 0, 0) reads source (2, 1, 0).
          const Eigen::Vector3i at(x, y, z), read = at - c.to + c.from;
          // A pixel counts as copied if it lies in the requested box and its source pixel exists.
          // The loops visit target pixels alone, so clipping at the target is implied.
          const bool copied = (at.array() >= c.to.array()).all() && (at.array() < (c.to + c.size).array()).all() &&
                              (read.array() >= 0).all() && (read.array() < Eigen::Array3i(5, 4, 2)).all();
          written += copied;
          EXPECT_EQ(target.at(x, y, z, 1), copied ? rampValue(read.x(), read.y(), read.z(), 1) : -1.f)
              << c.name << " at " << x << "," << y << "," << z;
        }
    // This checks the table itself: the hand-written count must equal the number of pixels the box
    // rule selects.
    EXPECT_EQ(written, c.copied) << c.name;
  }
  // The box is valid for both images, so the differing channel count, 2 against 1, is the reason
  // for the exception.
  TypedImage<float> oneChannel(2, 2, 1, 1);
  EXPECT_THROW(ImageProcessing::copyPixelData(*source, oneChannel, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}),
               std::invalid_argument);
}

TEST(ImageProcessing, ResampledToSpacingKeepsTheExtentAndConvertsAMask) {
  // The mask measures 10 x 5 x 6 mm. At 2 mm that gives 5, 2.5 and 3 pixels, and the 2.5 is
  // rounded to 3.
  auto mask = std::make_unique<TypedImage<uint8_t>>(20, 10, 6);
  mask->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x)
        mask->at(x, y, z) = x < 10 ? 1 : 0;
  // The template argument sets the pixel type of the result, whatever the source holds.
  const std::unique_ptr<MemImage> coarse =
      ImageProcessing::createResampledToSpacing<unsigned char>(*mask, Eigen::Vector3d(2.0, 2.0, 2.0));
  ASSERT_TRUE(coarse);
  EXPECT_EQ(coarse->pixelType(), PixelType::UByte);
  EXPECT_EQ(coarse->width(), 5);
  EXPECT_EQ(coarse->height(), 3);  // 5 mm / 2 rounds to 3 pixels that span the 5 mm
  EXPECT_EQ(coarse->slices(), 3);
  EXPECT_NEAR(coarse->descriptor().spacing().y(), 5.0 / 3.0, 1e-12);
  // The mask's edge is at 5 mm. Pixel 0 spans 0 to 2 mm and lies fully inside, pixel 4 spans 8 to
  // 10 mm and lies fully outside. Pixel 2 straddles the edge and is not checked.
  EXPECT_EQ(coarse->valueAsDouble(0, 1, 1), 1.0);
  EXPECT_EQ(coarse->valueAsDouble(4, 1, 1), 0.0);
  const std::unique_ptr<MemImage> asFloat =
      ImageProcessing::createResampledToSpacing<float>(*mask, Eigen::Vector3d(2.0, 2.0, 2.0));
  EXPECT_EQ(asFloat->pixelType(), PixelType::Float);
  EXPECT_EQ(asFloat->valueAsDouble(0, 1, 1), 1.0);
  // A zero spacing on any axis would need endless pixels, so it is refused.
  EXPECT_THROW(ImageProcessing::createResampledToSpacing<float>(*mask, Eigen::Vector3d(0, 1, 1)),
               std::invalid_argument);
}
