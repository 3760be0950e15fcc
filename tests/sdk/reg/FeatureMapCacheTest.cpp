// The feature-map cache hands out a map only for the same model and an input of the same grid
// and bytes, and keeps the maps used last within its byte budget.

#include "sdk/reg/FeatureMapCache.h"

#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Velkaron {
namespace {

std::unique_ptr<TypedImage<float>> rampVolume(int size, float offset) {
  auto image = std::make_unique<TypedImage<float>>(size, size, size);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (size_t i = 0; i < image->valueCount(); ++i)
    image->pointer()[i] = float(i) + offset;
  return image;
}

bool sameBytes(const MemImage& a, const MemImage& b) {
  return a.byteSize() == b.byteSize() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

TEST(FeatureMapCache, FindsAMapOnlyForTheSameModelAndTheSameInput) {
  FeatureMapCache cache;
  const auto input = rampVolume(8, 0.0f);
  const auto map = rampVolume(8, 100.0f);
  cache.insert(7, input->clone(), *map);

  const auto found = cache.find(7, *input);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(sameBytes(*found, *map));
  EXPECT_EQ(found->descriptor(), map->descriptor());

  EXPECT_EQ(cache.find(8, *input), nullptr) << "another model";
  auto oneVoxelChanged = input->cloneTyped();
  oneVoxelChanged->pointer()[100] += 1e-3f;
  EXPECT_EQ(cache.find(7, *oneVoxelChanged), nullptr);
  auto otherSpacing = input->cloneTyped();
  otherSpacing->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  EXPECT_EQ(cache.find(7, *otherSpacing), nullptr) << "the same bytes on another grid";
}

TEST(FeatureMapCache, DropsTheMapUnusedLongestBeyondItsBudget) {
  FeatureMapCache cache;
  // Entries of 2 x 8 MiB (128^3 floats as input and as map): 8 fit the budget of 128 MiB.
  const size_t fitting = FeatureMapCache::capacityBytes / (size_t(2) * 128 * 128 * 128 * sizeof(float));
  ASSERT_EQ(fitting, 8u);
  for (size_t i = 0; i < fitting; ++i)
    cache.insert(i, rampVolume(128, float(i)), *rampVolume(128, 0.0f));
  EXPECT_EQ(cache.size(), fitting);
  ASSERT_NE(cache.find(0, *rampVolume(128, 0.0f)), nullptr) << "used now: kept over model 1";
  cache.insert(99, rampVolume(128, 99.0f), *rampVolume(128, 0.0f));
  EXPECT_EQ(cache.size(), fitting);
  EXPECT_NE(cache.find(0, *rampVolume(128, 0.0f)), nullptr);
  EXPECT_EQ(cache.find(1, *rampVolume(128, 1.0f)), nullptr);
  EXPECT_NE(cache.find(99, *rampVolume(128, 99.0f)), nullptr);

  // Inserting what is there replaces it; a map larger than the budget is not kept.
  cache.insert(99, rampVolume(128, 99.0f), *rampVolume(128, 5.0f));
  EXPECT_EQ(cache.size(), fitting);
  EXPECT_TRUE(sameBytes(*cache.find(99, *rampVolume(128, 99.0f)), *rampVolume(128, 5.0f)));
  const TypedImage<float> overBudget(1024, 1024, 33);
  cache.insert(100, rampVolume(8, 0.0f), overBudget);
  EXPECT_EQ(cache.find(100, *rampVolume(8, 0.0f)), nullptr);
  EXPECT_EQ(cache.size(), fitting);
}

}  // namespace
}  // namespace Velkaron
