/*
 * Checks label replacement, resampling and the factory that makes both operations by name. Two
 * helpers turn a vector into a one-row label image and back, so that results can be compared as
 * plain vectors. Operations are driven directly through processImages, through process on a
 * DataElement, or after being made from Properties. Label replacement changes the set it is given,
 * while resampling answers with a new one and leaves its input alone, and the tests rely on that
 * difference when they use a set again.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/OperationError.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::ML;

namespace {

// The image is as wide as the vector is long and one row high, so pixel x holds values[x]. The
// Label modality marks the set as a label map for operations that treat those differently.
template <typename T>
std::shared_ptr<SharedImageSet> labelsOf(const std::vector<T>& values) {
  auto set = std::make_shared<SharedImageSet>();
  auto image = std::make_unique<TypedImage<T>>(static_cast<int>(values.size()), 1);
  std::copy(values.begin(), values.end(), image->pointer());
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(Data::Modality::Label);
  return set;
}

// The cast is unchecked, so T must be the pixel type the image was made with. Only the first image
// of the set is read.
template <typename T>
std::vector<T> valuesOf(const SharedImageSet& set) {
  const auto& image = static_cast<const TypedImage<T>&>(*set.mem(0));
  return std::vector<T>(image.pointer(), image.pointer() + image.valueCount());
}

}  // namespace

TEST(ReplaceLabelsValuesOperationTest, ReplacesValuesByTable) {
  struct Case {
    std::vector<int> from, to;
    // With -1, values the table does not list stay as they are; 0 or 5 is written over every
    // unlisted value.
    int fallback;
    std::vector<uint8_t> expected;
  };
  // The swap case shows why one pass matters: replacing 1 by 2 and then 2 by 1 would end in 0, 1,
  // 1, 3, 1, 7, with the two labels merged, instead of 0, 2, 1, 3, 2, 7.
  const std::vector<uint8_t> input{0, 1, 2, 3, 1, 7};
  const std::vector<Case> cases{
      {{1}, {0}, -1, {0, 0, 2, 3, 0, 7}},           // the base cleared, cones kept
      {{1, 2}, {2, 1}, -1, {0, 2, 1, 3, 2, 7}},  // swapped in one pass, not chained
      {{3}, {9}, 0, {0, 0, 0, 9, 0, 0}},            // everything else to the default
      {{}, {}, 5, {5, 5, 5, 5, 5, 5}},
      {{4}, {8}, -1, {0, 1, 2, 3, 1, 7}},           // an absent value changes nothing
  };
  for (const Case& c : cases) {
    ReplaceLabelsValuesOperation operation(c.from, c.to, true, c.fallback);
    auto set = labelsOf(input);
    auto result = operation.processImages(set);
    EXPECT_EQ(result.get(), set.get());  // in place
    EXPECT_EQ(valuesOf<uint8_t>(*result), c.expected) << "case with " << c.from.size() << " values";
  }
}

TEST(ReplaceLabelsValuesOperationTest, WideLabelsAndNamesFollowTheirValues) {
  // 300 does not fit in eight bits and 40000 does not fit in a signed sixteen-bit number, so a
  // table or a lookup of either width would show up here.
  ReplaceLabelsValuesOperation operation({1, 300}, {0, 2}, true);
  auto set = labelsOf<uint16_t>({1, 300, 40000});
  auto* names = set->components().getOrCreate<LabelDataComponent>();
  names->setLabel(1, "Base");
  names->setLabel(300, "Cone");
  names->setLabel(40000, "Far");
  operation.processImages(set);
  EXPECT_EQ(valuesOf<uint16_t>(*set), (std::vector<uint16_t>{0, 2, 40000}));
  // A count of three shows that the names moved from 1 to 0 and from 300 to 2, and were not copied
  // with the old entries left behind.
  ASSERT_EQ(names->labels().size(), 3u);
  EXPECT_EQ(names->label(0)->name, "Base");
  EXPECT_EQ(names->label(2)->name, "Cone");
  EXPECT_EQ(names->label(40000)->name, "Far");

  // With false as the third argument the table still maps 2 to 5, but the name stays at 2 and none
  // appears at 5.
  ReplaceLabelsValuesOperation keepNames({2}, {5}, false);
  keepNames.processImages(set);
  EXPECT_EQ(names->label(2)->name, "Cone");
  EXPECT_FALSE(names->label(5));
}

TEST(ReplaceLabelsValuesOperationTest, RefusesWhatCannotBeDoneWithANamedError) {
  struct Case {
    std::vector<int> from, to;
    int fallback;
  };
  // In order: lists of unequal length, a source value listed twice, a target of 256 and a default
  // of 300 that do not fit uint8_t, and a negative target. Construction accepts them all; the
  // error comes from processImages, where the pixel type is known.
  for (const Case& c : std::vector<Case>{{{1, 2}, {0}, -1}, {{1, 1}, {0, 2}, -1}, {{1}, {256}, -1}, {{1}, {0}, 300},
                                         {{1}, {-1}, -1}}) {
    ReplaceLabelsValuesOperation operation(c.from, c.to, true, c.fallback);
    auto set = labelsOf<uint8_t>({1, 2});
    EXPECT_THROW(operation.processImages(set), OperationError);
    EXPECT_EQ(valuesOf<uint8_t>(*set), (std::vector<uint8_t>{1, 2}));  // nothing half-done
  }
  ReplaceLabelsValuesOperation operation({1}, {0}, true);
  auto floats = std::make_shared<SharedImageSet>();
  floats->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2)));
  EXPECT_THROW(operation.processImages(floats), OperationError);
}

TEST(ResampleOperationTest, ResamplesFramesToTheTargetSpacingKeepingPoseAndArea) {
  auto set = std::make_shared<SharedImageSet>();
  // Each frame covers 10 by 7.5 mm, and the ramp ends at 39 * 5 = 195, within uint8_t. Frame 1
  // gets a shifted pose and a nonzero time, because frame 0 has the identity and zero, which a
  // result that lost them could show as well.
  for (int f = 0; f < 2; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(40, 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        image->at(x, y) = static_cast<uint8_t>(x * 5);
    image->setSpacing(Eigen::Vector3d(0.25, 0.25, 1.0), true);
    auto frame = std::make_shared<SharedImage>(std::move(image));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = 10.0 * f;
    frame->setMatrix(pose);
    set->add(frame);
    set->setTimestamp(1.5 * f, f);
  }
  struct Case {
    Eigen::Vector3d target;
    bool preserveExtent;
    int width, height;
    double spacingX;
  };
  // At 0.3 mm the width is 10 / 0.3 = 33.3, so 33 pixels. Keeping the extent stretches the spacing
  // to 10 / 33, about 0.303; otherwise it stays 0.3 and the frame covers only 9.9 mm. The height,
  // 7.5 / 0.3 = 25, comes out even.
  for (const Case& c : std::vector<Case>{{{0.5, 0.5, 1.0}, true, 20, 15, 0.5},
                                         {{0.3, 0.3, 1.0}, true, 33, 25, 10.0 / 33.0},
                                         {{0.3, 0.3, 1.0}, false, 33, 25, 0.3},
                                         {{0.25, 0.25, 1.0}, true, 40, 30, 0.25}}) {
    ResampleOperation operation(c.target);
    operation.preserveExtent = c.preserveExtent;
    auto result = operation.processImages(set);
    ASSERT_EQ(result->size(), 2);
    EXPECT_EQ(result->mem(1)->width(), c.width);
    EXPECT_EQ(result->mem(1)->height(), c.height);
    EXPECT_NEAR(result->mem(1)->descriptor().spacing().x(), c.spacingX, 1e-12);
    EXPECT_DOUBLE_EQ(result->get(1)->matrix()(0, 3), 10.0);
    EXPECT_DOUBLE_EQ(result->timestamp(1), 1.5);
    EXPECT_EQ(set->mem(0)->width(), 40);  // the input stays as it was
  }
  // Linear ramp: the middle of the halved frame reads the mean of its two source pixels.
  ResampleOperation halve(Eigen::Vector3d(0.5, 0.5, 1.0));
  auto halved = halve.processImages(set);
  // Column 10 covers source columns 20 and 21, with values 100 and 105. Their mean of 102.5 cannot
  // be stored in uint8_t, hence the tolerance of one.
  EXPECT_NEAR(halved->mem(0)->valueAsDouble(10, 7), 0.5 * (20 * 5 + 21 * 5), 1.0);
}

TEST(ResampleOperationTest, SignalsANewSpacingAndRefusesInvalidOnes) {
  ResampleOperation operation;
  int changes = 0;
  operation.resolution.signalChanged.connect(nullptr, [&] { ++changes; });
  operation.setTargetSpacing(Eigen::Vector3d(0.5, 0.5, 1.0));
  operation.setTargetSpacing(Eigen::Vector3d(0.5, 0.5, 1.0));
  // Setting the same spacing a second time does not signal again.
  EXPECT_EQ(changes, 1);

  auto set = labelsOf<uint8_t>({1, 2, 3});
  set->setModality(Data::Modality::None);
  // NaN needs its own case: it compares false with everything, so a check for "zero or less" alone
  // would let it through.
  for (const Eigen::Vector3d& bad : {Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(-1, 1, 1),
                                     Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 1, 1)}) {
    operation.setTargetSpacing(bad);
    EXPECT_THROW(operation.processImages(set), OperationError);
  }
  // Label maps pass through a pipeline untouched.
  operation.setTargetSpacing(Eigen::Vector3d(0.1, 0.1, 1.0));
  DataElement element;
  // Resampling to 0.1 mm would normally change the width; an unchanged 3 shows the map was
  // skipped.
  element.set("label", labelsOf<uint8_t>({1, 2, 3}));
  operation.process(element);
  EXPECT_EQ(element.image("label")->mem(0)->width(), 3);
}

TEST(OperationFactoryTest, MakesTheSdkOperationsByName) {
  Properties resample;
  resample.setParam("resolution", Eigen::Vector3d(0.4, 0.4, 1.0));
  auto made = OperationFactory::create("Resample", &resample);
  ASSERT_TRUE(made);
  EXPECT_EQ(static_cast<ResampleOperation&>(*made).targetSpacing(), Eigen::Vector3d(0.4, 0.4, 1.0));

  Properties replace;
  replace.setParam("old_values", std::vector<int>{1});
  replace.setParam("new_values", std::vector<int>{0});
  auto replacing = OperationFactory::create("ReplaceLabelsValues", &replace);
  ASSERT_TRUE(replacing);
  auto set = labelsOf<uint8_t>({1, 2});
  replacing->processImages(set);
  EXPECT_EQ(valuesOf<uint8_t>(*set), (std::vector<uint8_t>{0, 2}));

  Log::Capture log;
  Properties incomplete;
  // The one property present leaves "new_values" missing for the first operation and "resolution"
  // for the second. The factory answers with null and does not throw.
  incomplete.setParam("old_values", std::vector<int>{1});
  EXPECT_FALSE(OperationFactory::create("ReplaceLabelsValues", &incomplete));
  EXPECT_FALSE(OperationFactory::create("Resample", &incomplete));
  // A model file's mistyped operation is answered with the one meant.
  EXPECT_FALSE(OperationFactory::create("Resampel", &resample));
  EXPECT_EQ(log.count(Log::Error, "OperationFactory", "Unknown learning operation \"Resampel\" (did you mean Resample?)"),
            1u);
}
