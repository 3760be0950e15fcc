/*
 * Checks how a value read by a shader is turned into a meaning, either Hounsfield units passed
 * through unchanged or a position from 0 to 1. The choice depends on pixel type and modality, and
 * for the unit range the image's own minimum and maximum can matter. Small one-row images supply
 * those extremes, and a last test runs the mapping backwards.
 */
#include "sdk/gl/VolumeValueMapping.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;
using GL::VolumeValueMapping;

namespace {

template <typename T>
SharedImage imageOf(std::initializer_list<T> values) {
  // One pixel per listed value in a single row, so the list alone decides the image's minimum and
  // maximum.
  auto image = std::make_unique<TypedImage<T>>(static_cast<int>(values.size()), 1, 1);
  std::copy(values.begin(), values.end(), image->pointer());
  return SharedImage(std::move(image));
}

// What a shader reads (the texture value of GL::PixelFormat) mapped to what it means.
TEST(VolumeValueMappingTest, CtIsReadInHounsfieldUnitsAndOtherVolumesInUnitRange) {
  struct Case {
    const char* what;
    SharedImage image;
    DataModality modality;
    float texture;  // as the shader reads it
    bool hounsfield;
    float meaning;
  };
  const Case cases[] = {
      {"int16 CT", imageOf<int16_t>({-1000, 40, 1200}), DataModality::CT, 1200.0f, true, 1200.0f},
      {"int16 without modality", imageOf<int16_t>({-1024, 0}), DataModality::None, -1024.0f, true, -1024.0f},
      {"float CT", imageOf<float>({-1000.0f, 300.0f}), DataModality::CT, -1000.0f, true, -1000.0f},
      {"int16 MR over its range", imageOf<int16_t>({100, 300, 500}), DataModality::MRI, 300.0f, false, 0.5f},
      {"float MR over its range", imageOf<float>({-2.0f, 2.0f}), DataModality::MRI, 1.0f, false, 0.75f},
      {"uint8 normalised by GL", imageOf<uint8_t>({0, 51, 255}), DataModality::CT, 51.0f / 255.0f, false, 0.2f},
      {"uint16 normalised by GL", imageOf<uint16_t>({0, 65535}), DataModality::MRI, 1.0f, false, 1.0f},
      {"constant float", imageOf<float>({3.0f, 3.0f}), DataModality::Ultrasound, 3.0f, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For signed and float images outside the Hounsfield case, the meaning is the position between
    // minimum and maximum: 300 in 100 to 500 gives 200 / 400 = 0.5. The constant image has a range
    // of zero and must give 0 rather than a division by zero.
    const VolumeValueMapping mapping = VolumeValueMapping::of(c.image, c.modality);
    EXPECT_EQ(mapping.hounsfield, c.hounsfield);
    EXPECT_NEAR(mapping.meaning(c.texture), c.meaning, 1e-5f);
  }
}

TEST(VolumeValueMappingTest, TextureValueInvertsTheMeaning) {
  const VolumeValueMapping mapping = VolumeValueMapping::of(imageOf<float>({10.0f, 20.0f}), DataModality::MRI);
  // A quarter of the way from 10 to 20: 10 + 0.25 * 10 = 12.5.
  EXPECT_NEAR(mapping.textureValue(0.25f), 12.5f, 1e-5f);
  EXPECT_NEAR(mapping.meaning(mapping.textureValue(0.8f)), 0.8f, 1e-6f);
}

}  // namespace
