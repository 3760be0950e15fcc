// The statistics of an intensity volume under a label map: what each label's voxels hold, the
// same to the bit whatever the number of threads that add them up.
#include "sdk/seg/LabelStatistics.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/ResourceBounds.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>

namespace Velkaron {
namespace {

template <typename T>
std::unique_ptr<SharedImageSet> setOf(std::unique_ptr<TypedImage<T>> image) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

TEST(LabelStatistics, GivesCountMeanSpreadAndRangeOfEachLabel) {
  // Two slices: label 1 holds 2, 4, 4, 4, 5, 5, 7, 9 (mean 5, standard deviation 2), label 0 the rest.
  auto values = std::make_unique<TypedImage<float>>(3, 4, 2);
  auto labels = std::make_unique<TypedImage<uint8_t>>(3, 4, 2);
  values->fill(10.0f);
  const float labelled[] = {2, 4, 4, 4, 5, 5, 7, 9};
  for (int i = 0; i < 8; ++i) {
    const int x = i % 3, y = (i / 3) % 2, z = i / 6;
    values->at(x, y, z) = labelled[i];
    labels->at(x, y, z) = 1;
  }
  const auto volume = setOf(std::move(values));
  const auto map = setOf(std::move(labels));
  const auto results = computeLabelStatisticsGPU(*volume, {map.get()}, nullptr);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 2u);
  const LabelStatistics& one = results[0].at(1);
  EXPECT_EQ(one.count, 8);
  EXPECT_DOUBLE_EQ(one.mean, 5.0);
  EXPECT_DOUBLE_EQ(one.sd, 2.0);
  EXPECT_EQ(one.min, 2.0);
  EXPECT_EQ(one.max, 9.0);
  const LabelStatistics& zero = results[0].at(0);
  EXPECT_EQ(zero.count, 16);
  EXPECT_EQ(zero.mean, 10.0);
  EXPECT_EQ(zero.sd, 0.0);
  // A label map on another grid has no statistics.
  const auto other = setOf(std::make_unique<TypedImage<uint8_t>>(3, 4, 1));
  EXPECT_TRUE(computeLabelStatisticsGPU(*volume, {other.get()}, nullptr)[0].empty());
}

// Sums of the threads' shares differ in their last bits with the shares: the same volume must
// give the same statistics with 1, 2 or 3 threads.
TEST(LabelStatistics, TheSameVolumeGivesTheSameBitsWhateverTheThreadCount) {
  auto values = std::make_unique<TypedImage<float>>(24, 20, 15);
  auto labels = std::make_unique<TypedImage<uint8_t>>(24, 20, 15);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  for (size_t i = 0; i < values->valueCount(); ++i) {
    values->pointer()[i] = value(random);
    labels->pointer()[i] = static_cast<uint8_t>(random() % 3);
  }
  const auto volume = setOf(std::move(values));
  const auto map = setOf(std::move(labels));
  const int threads = omp_get_max_threads();
  std::vector<std::map<int, LabelStatistics>> byThreads[3];
  for (int n = 1; n <= 3; ++n) {
    omp_set_num_threads(n);
    byThreads[n - 1] = computeLabelStatisticsGPU(*volume, {map.get()}, nullptr);
  }
  omp_set_num_threads(threads);
  for (int n = 2; n <= 3; ++n)
    for (const auto& [label, one] : byThreads[0][0]) {
      SCOPED_TRACE(::testing::Message() << n << " threads, label " << label);
      const LabelStatistics& other = byThreads[n - 1][0].at(label);
      EXPECT_EQ(other.count, one.count);
      EXPECT_EQ(std::memcmp(&other.mean, &one.mean, sizeof(double)), 0) << other.mean << " " << one.mean;
      EXPECT_EQ(std::memcmp(&other.sd, &one.sd, sizeof(double)), 0) << other.sd << " " << one.sd;
    }
}

// The working memory is bounded whatever the shape: sums kept per slice (256 labels each) made
// a thin volume of many slices, 1 x 1 x 65536 voxels here, ask for 670 MB.
TEST(LabelStatistics, AVolumeOfManyThinSlicesNeedsNoMemoryPerSlice) {
  constexpr int slices = 65536;
  auto values = std::make_unique<TypedImage<float>>(1, 1, slices);
  auto labels = std::make_unique<TypedImage<uint8_t>>(1, 1, slices);
  for (int z = 0; z < slices; ++z) {
    values->at(0, 0, z) = static_cast<float>(z % 7);
    labels->at(0, 0, z) = static_cast<uint8_t>(z % 2);
  }
  const auto volume = setOf(std::move(values));
  const auto map = setOf(std::move(labels));
  const Velkaron::Test::ResourceBounds bounds;
  const auto results = computeLabelStatisticsGPU(*volume, {map.get()}, nullptr);
  bounds.expectWithin(0);
  ASSERT_EQ(results.size(), 1u);
  for (const int label : {0, 1}) {
    EXPECT_EQ(results[0].at(label).count, slices / 2);
    EXPECT_EQ(results[0].at(label).max, 6.0);
  }
}

}  // namespace
}  // namespace Velkaron
