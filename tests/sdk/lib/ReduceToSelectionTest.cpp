/*
 * Checks two operations that rebuild image sets: reducing a tracked set to its selected frames,
 * and stacking the frames of a set into one volume. Both run on frames whose pixel value and z
 * position are derived from the frame number. After the operation, the value tells which frame is
 * found at an index and the pose tells whether it moved along.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/CombineImagesAsVolumeAlgorithm.h"
#include "sdk/lib/ReduceToSelection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

/// Frames of 3 x 2 pixels whose every value is the frame's number; frame k at z = 2 k.
std::unique_ptr<TrackedSharedImageSet> numberedTrackedFrames(int count) {
  auto set = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("t");
  for (int k = 0; k < count; ++k) {
    auto image = std::make_unique<TypedImage<unsigned char>>(3, 2);
    // The number is stored in a byte, so it identifies a frame only for counts up to 256.
    image->fill(static_cast<unsigned char>(k));
    set->add(std::make_shared<SharedImage>(std::move(image)));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = 2.0 * k;
    // The poses go into the tracking sequence, one sample for each frame, and not into the set's
    // own matrices.
    tracking->add(pose);
  }
  set->addTracking(std::move(tracking));
  return set;
}

// One pixel is enough, because the image is filled with a single value.
int frameNumberOf(const SharedImageSet& set, int i) { return static_cast<int>(set.mem(i)->valueAsDouble(0, 0)); }

TEST(ReduceToSelectionTest, KeepsSelectedFramesWithTheirPosesAndFocus) {
  auto set = numberedTrackedFrames(6);
  // The focus is given as an old index. Frame 3 is the second of the three that stay, so the focus
  // becomes 1.
  set->setSelection(Selection({1, 3, 4}, 3));
  ReduceToSelection::apply(*set);
  ASSERT_EQ(set->size(), 3);
  for (int i = 0; i < 3; ++i) {
    const int number = std::vector<int>{1, 3, 4}[static_cast<size_t>(i)];
    EXPECT_EQ(frameNumberOf(*set, i), number);
    // The new frames 0, 1 and 2 must stand at z = 2, 6 and 8, the places of the old frames 1, 3
    // and 4.
    EXPECT_DOUBLE_EQ(set->matrix(i)(2, 3), 2.0 * number) << "pose follows the frame";
  }
  // What is left was selected before, and all of it is still selected afterwards.
  EXPECT_EQ(set->selection().size(), 3);
  EXPECT_EQ(set->focus(), 1);

  auto untouched = numberedTrackedFrames(4);
  ReduceToSelection::apply(*untouched);  // nothing selected: all stay
  EXPECT_EQ(untouched->size(), 4);
}

TEST(CombineImagesAsVolumeAlgorithmTest, StacksImagesInOrderWithTheGivenSpacing) {
  auto set = numberedTrackedFrames(4);
  for (const double spacing : {0.0, 0.5}) {
    CombineImagesAsVolumeAlgorithm combine(set.get(), spacing);
    combine.compute();
    ASSERT_EQ(combine.status(), Algorithm::Success);
    // The output is handed over to out, and the references taken below point into it, so it has to
    // live until the end of the loop body.
    OwningDataList out = combine.takeOutput();
    ASSERT_EQ(out.size(), 1u);
    const auto& volume = dynamic_cast<const SharedImageSet&>(*out[0]);
    const MemImage& voxels = *volume.mem(0);
    // The four images of 3 x 2 pixels become the four slices.
    EXPECT_EQ(voxels.descriptor().dimensions(), Eigen::Vector3i(3, 2, 4));
    // 0: the distance between the first two images (2 mm).
    EXPECT_DOUBLE_EQ(voxels.descriptor().spacing().z(), spacing == 0.0 ? 2.0 : 0.5);
    for (int z = 0; z < 4; ++z)
      EXPECT_EQ(voxels.valueAsDouble(2, 1, z), z);
    // The images lie at z = 0, 2, 4 and 6, with their middle at 3. The centre stays there even if
    // a spacing of 0.5 makes the volume thinner.
    EXPECT_DOUBLE_EQ(volume.matrix(0)(2, 3), 3.0);  // centred on the images
  }
}

// A missing set counts as incomplete input, whereas a set with images of different sizes is
// invalid.
TEST(CombineImagesAsVolumeAlgorithmTest, RefusesMissingAndMismatchedImages) {
  Log::Capture log;
  CombineImagesAsVolumeAlgorithm none(nullptr, 0.0);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::IncompleteInput);

  auto set = numberedTrackedFrames(2);
  // This image is 4 pixels wide and the others are 3, so they cannot be slices of one volume.
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 2)));
  CombineImagesAsVolumeAlgorithm mismatched(set.get(), 1.0);
  mismatched.compute();
  EXPECT_EQ(mismatched.status(), Algorithm::InvalidInput);
  EXPECT_TRUE(mismatched.takeOutput().empty());
}

}  // namespace
