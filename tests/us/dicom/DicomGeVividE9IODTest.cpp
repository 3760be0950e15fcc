/*
 * Builds volume groups in memory and checks how the reader claims them, turns them into volumes
 * and reports bad content. A VolumeGroup describes the content and volumeDataset encodes it; tests
 * then either call the reader's own methods or go through VolumeGroupLoading, which registers the
 * reader so that Dicom::Loader finds it. Unreadable voxels cost just the volume concerned, and an
 * unusable spacing falls back to 1, both with a recorded error. Dimensions of a wrong count or
 * with a zero make the load throw instead.
 */
#include "us/dicom/DicomGeVividE9IOD.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

using Velkaron::Test::MovieTree::VolumeGroup;

/// A volume group of `count` volumes of 4 x 3 x 2 voxels, 0.5 x 0.5 x 0.7 mm.
VolumeGroup smallVolumes(int count) {
  VolumeGroup group;
  group.dimensions = {4, 3, 2};
  group.spacingMetres = {0.0005, 0.0005, 0.0007};
  // 24 is the product of the dimensions above, 4 * 3 * 2, at one byte per voxel. Change both
  // together, because a volume of another size is refused.
  for (int v = 0; v < count; ++v)
    group.volumes.push_back(Velkaron::Test::MovieTree::volumeVoxels(v, 24));
  return group;
}

// The data set exists in memory only; the "volumes.dcm" that callers pass along is a name, and no
// such file is written.
std::shared_ptr<DcmDataset> volumeDataset(const VolumeGroup& group) {
  auto dataset = std::make_shared<DcmDataset>();
  dataset->putAndInsertString(DCM_Modality, "US");
  Velkaron::Test::MovieTree::addVolumeGroup(*dataset, group);
  return dataset;
}

/// Loads data sets with the volume-group reader registered.
class VolumeGroupLoading : public testing::Test {
protected:
  // The registry is reached through static functions and outlives the test, so the id is kept for
  // TearDown to take the reader out again before another test runs.
  void SetUp() override { m_id = Dicom::IOD_Registry::registerLoaderIOD(&DicomGeVividE9IOD::canLoad); }
  void TearDown() override { Dicom::IOD_Registry::unregister(m_id); }
  OwningDataList load(const VolumeGroup& group) { return loader.loadDatasets({volumeDataset(group)}, "volumes.dcm"); }

  // A member rather than a local of load(), so that tests can still read its errors after the
  // load.
  Dicom::Loader loader;

private:
  int m_id = 0;
};

TEST(DicomGeVividE9IOD, ClaimsOnlyItsExactCreator) {
  struct Case {
    std::string creator;
    bool claimed;
  };
  // The third text begins with the accepted one, so it would pass if the reader compared just the
  // beginning.
  for (const Case& c : {Case{"GEMS_Ultrasound_VolumeGroup_001", true}, Case{"GEMS_Ultrasound_VolumeGroup_002", false},
                        Case{"GEMS_Ultrasound_VolumeGroup_001X", false}, Case{"", false}}) {
    SCOPED_TRACE(c.creator);
    VolumeGroup group = smallVolumes(1);
    group.creator = c.creator;
    const auto dataset = volumeDataset(group);
    const std::unique_ptr<Dicom::IOD> iod(DicomGeVividE9IOD::canLoad(*dataset, "volumes.dcm"));
    EXPECT_EQ(iod != nullptr, c.claimed);
  }
}

TEST_F(VolumeGroupLoading, EachVolumeBecomesAVolumeInMillimetres) {
  const OwningDataList items = load(smallVolumes(3));
  ASSERT_EQ(items.size(), 3u);
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const auto* set = dynamic_cast<const SharedImageSet*>(items[v]);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->size(), 1);
    const MemImage& volume = *set->mem(0);
    EXPECT_EQ(volume.descriptor().dimensions(), Eigen::Vector3i(4, 3, 2));
    // The group stores metres, so 0.0005 and 0.0007 have to arrive multiplied by 1000.
    EXPECT_TRUE(volume.descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 0.7)));
    EXPECT_TRUE(volume.descriptor().isMetric());
    // Index i counts x first, then y, then z, with 4 voxels per row and 12 per slice: 5 is voxel
    // (1, 1, 0) and 23 is the last one, (3, 2, 1).
    for (int i : {0, 5, 23})
      EXPECT_EQ(volume.valueAsDouble(i % 4, (i / 4) % 3, i / 12), Velkaron::Test::MovieTree::volumeValue(v, i));
  }
}

TEST_F(VolumeGroupLoading, VolumesWhoseVoxelsCannotBeReadAreLeftOut) {
  VolumeGroup group = smallVolumes(3);
  group.volumes[1].resize(22);  // an odd size would be padded to 24 bytes
  Log::Capture log;
  const OwningDataList items = load(group);
  ASSERT_EQ(items.size(), 2u);
  // The second item is volume 2 of the group, not volume 1: the unreadable volume leaves no gap,
  // and the one after it is still loaded.
  EXPECT_EQ(static_cast<const SharedImageSet*>(items[1])->mem(0)->valueAsDouble(1, 0, 0),
            Velkaron::Test::MovieTree::volumeValue(2, 1));
  EXPECT_EQ(log.count(Log::Error, "", "Failed to retrieve pixel data"), 1u);
  ASSERT_EQ(loader.errors().errors().size(), 1u);
  EXPECT_EQ(loader.errors().errors()[0].message(), "Invalid size of pixel data.");
}

TEST_F(VolumeGroupLoading, ASpacingThatIsNotPositiveIsRecordedAndLeftAtOne) {
  VolumeGroup group = smallVolumes(1);
  group.spacingMetres = {0.0005, -0.0005, 0.0007};
  const OwningDataList items = load(group);
  ASSERT_EQ(items.size(), 1u);
  // One bad component discards the whole spacing; the valid 0.5 and 0.7 are not kept beside a 1.
  EXPECT_EQ(static_cast<const SharedImageSet*>(items[0])->descriptor(0).spacing(), Eigen::Vector3d::Ones());
  ASSERT_EQ(loader.errors().errors().size(), 1u);
  EXPECT_EQ(loader.errors().errors()[0].message(), "The voxel spacing is not positive, the volume keeps a spacing of 1.");
}

// Two values are too few and four too many; a surplus value is not just ignored.
TEST_F(VolumeGroupLoading, ASpacingOfAnotherValueCountIsRecordedOnceAndLeftAtOne) {
  for (const std::vector<double>& spacing : {std::vector<double>{0.0005, 0.0005},
                                             std::vector<double>{0.0005, 0.0005, 0.0007, 0.001}}) {
    SCOPED_TRACE(spacing.size());
    VolumeGroup group = smallVolumes(2);
    group.spacingMetres = spacing;
    const OwningDataList items = load(group);
    ASSERT_EQ(items.size(), 2u);
    const ImageDescriptor d = static_cast<const SharedImageSet*>(items[0])->descriptor(0);
    EXPECT_EQ(d.spacing(), Eigen::Vector3d::Ones());
    // A spacing of 1 is a placeholder here, so the volume must not pass for one measured in
    // millimetres.
    EXPECT_FALSE(d.isMetric());
    // One error for two volumes, since the spacing belongs to the group. That it is still one in
    // the second round shows that errors of the previous load do not pile up in the loader.
    ASSERT_EQ(loader.errors().errors().size(), 1u);
    EXPECT_EQ(loader.errors().errors()[0].message(), "The voxel spacing holds " + std::to_string(spacing.size()) +
                                                        " values instead of 3, the volumes keep a spacing of 1.");
  }
}

TEST_F(VolumeGroupLoading, HugeDimensionsAreRefusedBeforeAnythingIsAllocated) {
  VolumeGroup group = smallVolumes(1);
  // Each value fits a 32-bit int, but their product, 8e27, exceeds even 64 bits (about 1.8e19), so
  // a plainly multiplied size would wrap around.
  group.dimensions = {2000000000, 2000000000, 2000000000};
  Log::Capture log;
  EXPECT_TRUE(load(group).empty());
  EXPECT_EQ(log.count(Log::Error, "", "Failed to retrieve pixel data"), 1u);

  group.dimensions = {4, 3};  // wrong value count
  EXPECT_THROW(load(group), std::runtime_error);
  group.dimensions = {4, 0, 2};
  EXPECT_THROW(load(group), std::runtime_error);
}

TEST(DicomGeVividE9IOD, MissingVoxelsBadIndicesAndLaterSlices) {
  VolumeGroup group = smallVolumes(2);
  const auto dataset = volumeDataset(group);
  DcmItem* second = nullptr;
  ASSERT_TRUE(dataset->findAndGetSequenceItem(DcmTagKey(0x7FE1, 0x2050), second, 1).good());
  // remove() detaches the element and hands it to the caller, hence the delete. The item found
  // above is part of the data set, so the reader built next sees volume 1 without voxels.
  delete second->remove(DcmTagKey(0x7FE1, 0x2053));
  DicomGeVividE9IOD iod(*dataset, "volumes.dcm");
  const std::vector<Dicom::FrameDescriptor> frames = iod.loadFrames();
  // Missing voxels do not shorten the frame list; they come to light in loadFrameData.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].positionIndices[0], 0);
  EXPECT_EQ(frames[1].positionIndices[0], 1);

  TypedImage<uint8_t> volume(4, 3, 2);
  // 9 is a marker: finding it again proves that a call wrote nothing.
  volume.fill(9);
  EXPECT_TRUE(iod.loadFrameData(frames[0], volume, 5)) << "a later slice changes nothing";
  EXPECT_EQ(volume.at(0, 0, 0), 9);
  EXPECT_FALSE(iod.loadFrameData(frames[1], volume, 0));
  EXPECT_EQ(volume.at(0, 0, 0), 9);
  Dicom::FrameDescriptor stray = frames[0];
  // The first position index selects the volume, and valid ones here are 0 and 1.
  stray.positionIndices[0] = 7;
  EXPECT_FALSE(iod.loadFrameData(stray, volume, 0));
  ASSERT_EQ(iod.errors().size(), 2u);
  // Compares just the beginning, because the message goes on with the tag.
  EXPECT_EQ(iod.errors()[0].message().rfind("Cannot find element (", 0), 0u) << iod.errors()[0].message();
  EXPECT_EQ(iod.errors()[1].message(), "Volume 7 is not in the volume group of 2 volumes.");
  EXPECT_TRUE(iod.loadFrameData(frames[0], volume, 0));
  // Voxel (3, 2, 1) lies in the second slice, so the call for slice 0 fills the whole volume. It
  // also works after the failed calls.
  EXPECT_EQ(volume.at(3, 2, 1), Velkaron::Test::MovieTree::volumeValue(0, 23));

  SharedImageSet set;
  EXPECT_THROW(iod.savePixelData(set), std::logic_error);
}

}  // namespace
}  // namespace Velkaron::US
