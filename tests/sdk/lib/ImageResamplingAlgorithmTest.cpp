#include "sdk/core/Log.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {
namespace ImageResamplingAlgorithmTestFile {

// A row ramp 0, 10, 20, ... of 4 x 2 pixels of 0.2 x 0.1 mm, two channels (the second 200 - first).
std::unique_ptr<TypedImage<unsigned char>> ramp() {
  auto image = std::make_unique<TypedImage<unsigned char>>(4, 2, 1, 2);
  image->setSpacing(Eigen::Vector3d(0.2, 0.1, 1.0), true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      image->at(x, y, 0, 0) = static_cast<unsigned char>(10 * x);
      image->at(x, y, 0, 1) = static_cast<unsigned char>(200 - 10 * x);
    }
  return image;
}

TEST(ImageResamplingAlgorithmTest, HalvingTheXSpacingInterpolatesBetweenPixelCentres) {
  const auto out = ImageResamplingAlgorithm::resample(*ramp(), Eigen::Vector3d(0.1, 0.1, 1.0), false);
  ASSERT_EQ(out->width(), 8);
  ASSERT_EQ(out->height(), 2);
  EXPECT_EQ(out->descriptor().spacing(), Eigen::Vector3d(0.1, 0.1, 1.0));
  const auto& typed = static_cast<const TypedImage<unsigned char>&>(*out);
  // New centres at old positions -0.25 (clamped to 0), 0.25, 0.75, ..., 3.25 (clamped to 3);
  // halves round away from zero.
  const std::vector<int> first = {0, 3, 8, 13, 18, 23, 28, 30};
  const std::vector<int> second = {200, 198, 193, 188, 183, 178, 173, 170};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(typed.at(x, 1, 0, 0), first[static_cast<size_t>(x)]) << x;
    EXPECT_EQ(typed.at(x, 1, 0, 1), second[static_cast<size_t>(x)]) << x;
  }
}

// Three voxels of 3 mm resampled to 1 mm: new voxels 1, 4 and 7 lie exactly on old centres 0, 1
// and 2. The one on centre 1 takes its value alone, though its neighbour holds no number.
TEST(ImageResamplingAlgorithmTest, ANewVoxelOnAnOldCentreTakesItsValueAloneBesideANaN) {
  TypedImage<float> image(3, 1, 1);
  image.setSpacing(Eigen::Vector3d(3.0, 1.0, 1.0), true);
  image.at(0, 0) = 1.0f;
  image.at(1, 0) = 5.0f;
  image.at(2, 0) = std::nanf("");
  const auto out = ImageResamplingAlgorithm::resample(image, Eigen::Vector3d(1.0, 1.0, 1.0), false);
  ASSERT_EQ(out->width(), 9);
  const auto& typed = static_cast<const TypedImage<float>&>(*out);
  EXPECT_EQ(typed.at(1, 0), 1.0f);
  EXPECT_EQ(typed.at(4, 0), 5.0f);
  EXPECT_FLOAT_EQ(typed.at(2, 0), 1.0f + 4.0f / 3.0f);  // between two numbers: interpolated
  EXPECT_TRUE(std::isnan(typed.at(5, 0)));             // between 5 and the NaN: none
}

TEST(ImageResamplingAlgorithmTest, PreservingTheExtentAdjustsTheSpacing) {
  // 4 x 0.2 = 0.8 mm at a target of 0.3: round(2.67) = 3 pixels.
  const auto kept = ImageResamplingAlgorithm::resample(*ramp(), Eigen::Vector3d(0.3, 0.1, 1.0), true);
  EXPECT_EQ(kept->width(), 3);
  EXPECT_NEAR(kept->descriptor().spacing().x(), 0.8 / 3.0, 1e-15);
  const auto exact = ImageResamplingAlgorithm::resample(*ramp(), Eigen::Vector3d(0.3, 0.1, 1.0), false);
  EXPECT_EQ(exact->width(), 3);
  EXPECT_EQ(exact->descriptor().spacing().x(), 0.3);
}

TEST(ImageResamplingAlgorithmTest, SetsStatusAndHandsOverANewSet) {
  SharedImageSet input;
  input.setName("frames");
  input.setModality(Data::Modality::Ultrasound);
  input.add(std::make_shared<SharedImage>(ramp()));
  input.setTimestamp(12.5, 0);
  ImageResamplingAlgorithm algorithm(&input);
  algorithm.setTargetSpacing(Eigen::Vector3d(0.1, 0.1, 1.0));
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  const auto* set = dynamic_cast<const SharedImageSet*>(output[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->name(), "frames");
  EXPECT_EQ(set->modality(), Data::Modality::Ultrasound);
  EXPECT_EQ(set->get(0)->width(), 8);
  EXPECT_EQ(set->timestamp(0), 12.5);

  Log::Capture log;
  algorithm.targetSpacing = Eigen::Vector3d(0.0, 0.1, 1.0);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  SharedImageSet empty;
  ImageResamplingAlgorithm none(&empty);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(log.count(Log::Error, "ImageResamplingAlgorithm"), 2u);
}

// A target spacing whose frames cannot be made is refused before anything is allocated, with
// the size it would need: 1e-300 made frames of one pixel (the count wrapped around), a spacing
// too fine for the memory failed inside the allocation.
TEST(ImageResamplingAlgorithmTest, ASpacingWhoseFramesCannotBeMadeIsRefusedWithTheirSize) {
  SharedImageSet input;
  input.add(std::make_shared<SharedImage>(ramp()));
  const struct {
    double spacing;
    const char* error;
  } cases[] = {
    {1e-300, "the resampled frames would have 8e+299 x 2e+299 x 1 pixels, which no image can hold"},
    {1e-7, "the resampled frames (8e+06 x 2e+06 x 1 pixels) would need 30517578 MB, more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spacing);
    ImageResamplingAlgorithm algorithm(&input);
    algorithm.setTargetSpacing(Eigen::Vector3d(c.spacing, c.spacing, 1.0));
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_EQ(log.count(Log::Error, "ImageResamplingAlgorithm", c.error), 1u);
    EXPECT_TRUE(algorithm.takeOutput().empty());
    EXPECT_THROW(ImageResamplingAlgorithm::resample(*input.mem(0), Eigen::Vector3d(c.spacing, c.spacing, 1.0), false),
                 std::length_error);
  }
}

TEST(SharedImageTest, UpdateCopiesPixelsAndLayout) {
  SharedImage image(std::make_unique<TypedImage<unsigned char>>(4, 2, 1, 2));
  const MemImage* buffer = image.mem();
  const auto source = ramp();
  image.update(*source);
  EXPECT_EQ(image.mem(), buffer) << "the same layout is copied into the present buffer";
  EXPECT_TRUE(image.descriptor() == source->descriptor());
  EXPECT_EQ(image.mem()->valueAsDouble(3, 1, 0, 1), 170.0);
  const TypedImage<unsigned char> larger(10, 10, 1, 3);
  image.update(larger);
  EXPECT_EQ(image.width(), 10);
  EXPECT_EQ(image.descriptor().channels(), 3);
}

}  // namespace ImageResamplingAlgorithmTestFile
}  // namespace Velkaron
