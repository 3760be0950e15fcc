/*
 * Splits a volume of five slices into five 2D frames and checks their pixels, spacing and poses.
 * The test volume encodes each position in its pixel value, so a slice taken from the wrong place
 * is recognised by its numbers. One test puts the frames into a new set and leaves the input
 * alone; another replaces the frame of the input set. Input that is not exactly one set holding
 * one volume is turned down, with a status and a logged error if the algorithm is run on it
 * anyway.
 */
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Velkaron;

namespace {

/// A 4 x 3 x 5 volume of two channels whose value (x, y, z, c) is 100 z + 10 y + x + c.
std::shared_ptr<SharedImage> volume() {
  auto image = std::make_unique<TypedImage<int16_t>>(4, 3, 5, 2);
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 2; ++c)
          image->at(x, y, z, c) = static_cast<int16_t>(100 * z + 10 * y + x + c);
  image->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
  auto shared = std::make_shared<SharedImage>(std::move(image));
  // A shifted and tilted pose makes the check sensitive to the order of multiplication: the slice
  // offset has to be applied along the volume's own z axis.
  const Eigen::Affine3d pose = Eigen::Translation3d(1, 2, 3) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized());
  shared->setMatrix(pose.matrix());
  return shared;
}

// Shared by both output modes. A failed ASSERT returns from this function only, not from the
// calling test.
void expectSlices(const SharedImageSet& frames, const Eigen::Matrix4d& volumePose) {
  ASSERT_EQ(frames.size(), 5);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    // The cast is unchecked and relies on the frames keeping the volume's int16_t pixels.
    const auto& slice = static_cast<const TypedImage<int16_t>&>(*frames.mem(k));
    EXPECT_EQ(slice.descriptor().dimensions(), Eigen::Vector3i(4, 3, 1));
    EXPECT_EQ(slice.channels(), 2);
    EXPECT_EQ(slice.descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
    EXPECT_TRUE(slice.descriptor().isMetric());
    EXPECT_EQ(slice.at(0, 0), 100 * k);
    // The last pixel in the second channel: 10 * 2 + 3 + 1 = 24 on top of the slice's 100 k.
    EXPECT_EQ(slice.at(3, 2, 0, 1), 100 * k + 24);
    // The slice's centre lies where the centre of slice k lies in the volume: z = (k - 2) * 2 mm.
    const Eigen::Vector4d centre = volumePose * Eigen::Vector4d(0, 0, (k - 2) * 2.0, 1);
    EXPECT_TRUE((frames.matrix(k) * Eigen::Vector4d(0, 0, 0, 1)).isApprox(centre, 1e-12));
    const Eigen::Matrix3d rotation = frames.matrix(k).block<3, 3>(0, 0);
    EXPECT_TRUE(rotation.isApprox(volumePose.topLeftCorner<3, 3>()));
  }
}

}  // namespace

TEST(ExtractImagesFromVolumeAlgorithm, SplitsIntoANewSet) {
  SharedImageSet set;
  set.add(volume());
  set.setName("probe volume");
  set.setModality(Data::Modality::Ultrasound);
  ExtractImagesFromVolumeAlgorithm algorithm(&set);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(set.size(), 1);  // the input stays as it was
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* frames = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(frames->name(), "probe volume");
  EXPECT_EQ(frames->modality(), Data::Modality::Ultrasound);
  EXPECT_EQ(frames->kind(), Data::Kind::ImageSet);
  expectSlices(*frames, set.matrix(0));
  // The output was handed over by the first call, so a second call finds nothing.
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(ExtractImagesFromVolumeAlgorithm, InPlaceReplacesTheFrameOfATrackedSet) {
  TrackedSharedImageSet set;
  set.add(volume());
  // Copied before the run, because afterwards frame 0 is the first slice and its matrix is no
  // longer the volume's.
  const Eigen::Matrix4d pose = set.matrix(0);
  ExtractImagesFromVolumeAlgorithm algorithm(&set);
  algorithm.inPlace = true;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  expectSlices(set, pose);
  EXPECT_EQ(set.focus(), 0);
}

TEST(ExtractImagesFromVolumeAlgorithm, CompatibilityAndRefusedInput) {
  SharedImageSet single;
  single.add(volume());
  SharedImageSet two;
  two.add(volume());
  two.add(volume());
  SharedImageSet flat;
  flat.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4)));
  SharedImageSet empty;

  // With a null second argument the call only answers whether the data fits; with a pointer it
  // also creates an algorithm, which the caller has to delete.
  EXPECT_TRUE(ExtractImagesFromVolumeAlgorithm::createCompatible({&single}, nullptr));
  Algorithm* created = nullptr;
  EXPECT_TRUE(ExtractImagesFromVolumeAlgorithm::createCompatible({&single}, &created));
  ASSERT_NE(created, nullptr);
  delete created;
  // Refused in turn: two volumes in one set, a single 2D image, a set without frames, no data at
  // all, and two entries in the list.
  for (const DataList& data : {DataList{&two}, DataList{&flat}, DataList{&empty}, DataList{}, DataList{&single, &single}})
    EXPECT_FALSE(ExtractImagesFromVolumeAlgorithm::createCompatible(data, nullptr));

  // Has to exist before the algorithms run, so that it catches the errors counted below.
  Log::Capture log;
  ExtractImagesFromVolumeAlgorithm onFlat(&flat);
  onFlat.compute();
  EXPECT_EQ(onFlat.status(), Algorithm::InvalidInput);
  ExtractImagesFromVolumeAlgorithm onEmpty(&empty);
  onEmpty.compute();
  // A set without frames counts as incomplete, whereas an image without depth is invalid; together
  // they log two errors.
  EXPECT_EQ(onEmpty.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(log.count(Log::Error, "ExtractImagesFromVolumeAlgorithm"), 2u);
  EXPECT_EQ(flat.size(), 1);
}
