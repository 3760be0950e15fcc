/*
 * Feeds synthetic ultrasound frame stacks to the reader and checks which data sets it takes, where
 * it puts their frames in space and what the host makes of them. makeImage builds the image, and
 * addStackTags adds the manufacturer, the model and a private spacing as text. The first tests
 * call canLoad or sortAndGroupFrames directly, without the registry. The later ones register
 * canLoad, write the data set into a folder and load it with Dicom::Loader, where a taken stack
 * ends as one volume and a refused one as separate images.
 */
#include "us/dicom/DicomEigenArtemisIOD.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/PrivateCollectionFixture.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <memory>

namespace Velkaron::US {
namespace {

using namespace Test::DicomTestData;
using Test::PrivateCollectionFixture::addStackTags;

// Sets just the frame number, so the pose and, unless a test sets it, the spacing come from
// sortAndGroupFrames. The count must not be negative, because the cast would turn it into a huge
// size.
std::vector<Dicom::FrameDescriptor> artemisFrameDescriptors(int count) {
  std::vector<Dicom::FrameDescriptor> frames(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    frames[static_cast<size_t>(i)].frameNumber = i;
  return frames;
}

// The text must equal "Eigen" and "Artemis" exactly and the spacing be a positive number.
TEST(DicomEigenArtemisIODTest, OnlyTheExactDeviceWithASpacingIsTaken) {
  struct Case {
    const char* manufacturer;
    const char* model;
    const char* spacing;
    bool taken;
  };
  // Apart from the last one, each refused case differs from the accepted first case in a single
  // value, so a failure points at one condition. "inf" is listed because it parses as a number and
  // is greater than zero, so a test for a positive value alone would let it through.
  for (const Case& c : {Case{"Eigen", "Artemis", "0.5", true}, Case{"EIGEN", "Artemis", "0.5", false},
                        Case{"Eigen Medical", "Artemis", "0.5", false}, Case{"Eigen", "artemis", "0.5", false},
                        Case{"Eigen", "Artemis 3D", "0.5", false}, Case{"Eigen", "Artemis", "", false},
                        Case{"Eigen", "Artemis", "0", false}, Case{"Eigen", "Artemis", "-0.5", false},
                        Case{"Eigen", "Artemis", "inf", false}, Case{"", "", "0.5", false}}) {
    auto file = makeImage({.frames = 2});
    addStackTags(*file->getDataset(), c.manufacturer, c.model, c.spacing);
    std::unique_ptr<Dicom::IOD> iod(DicomEigenArtemisIOD::canLoad(*file->getDataset(), "stack.dcm"));
    EXPECT_EQ(iod != nullptr, c.taken) << c.manufacturer << " / " << c.model << " / " << c.spacing;
    if (iod) {
      EXPECT_EQ(iod->path(), "stack.dcm");
    }
  }
}

// Five frames 0.5 mm apart lie at -1.0 .. 1.0 mm along world y; four frames 1 mm apart at
// -1.5, -0.5, 0.5 and 1.5. Every frame gets spacing (d, d, 1) and the fixed orientation.
TEST(DicomEigenArtemisIODTest, FramesAreStackedEvenlyAroundTheOrigin) {
  struct Case {
    const char* spacing;
    int frames;
    std::vector<double> offsets;
  };
  Eigen::Matrix3d rotation;
  // Eigen fills the matrix row by row, so the axes are its columns: image x runs along world -z,
  // image y along world +x and the frame normal along world -y.
  rotation << 0, 1, 0, 0, 0, -1, -1, 0, 0;
  // Frame i of n lies at (i - (n - 1) / 2) * d. With five frames and d = 0.5 the first is at (0 -
  // 2) * 0.5 = -1.0 and the middle one on the origin; with four frames the origin falls between
  // two frames.
  for (const Case& c : {Case{"0.5", 5, {-1.0, -0.5, 0.0, 0.5, 1.0}}, Case{"1", 4, {-1.5, -0.5, 0.5, 1.5}}}) {
    auto file = makeImage({.frames = c.frames});
    addStackTags(*file->getDataset(), "Eigen", "Artemis", c.spacing);
    DicomEigenArtemisIOD iod(*file->getDataset(), "");
    const auto groups = iod.sortAndGroupFrames(artemisFrameDescriptors(c.frames));
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), static_cast<size_t>(c.frames));
    const double d = std::stod(c.spacing);
    for (int i = 0; i < c.frames; ++i) {
      const Dicom::FrameDescriptor& frame = groups[0][static_cast<size_t>(i)];
      EXPECT_EQ(frame.frameNumber, i) << "the given order is kept";
      EXPECT_TRUE(frame.spacingValid && frame.poseValid);
      EXPECT_EQ(frame.imageDescriptor.spacing(), Eigen::Vector3d(d, d, 1.0));
      // The extra parentheses keep the comma of the template arguments from splitting the macro's
      // arguments. Exact comparison works because all numbers here have an exact binary form.
      EXPECT_EQ((frame.pose.topLeftCorner<3, 3>()), rotation);
      EXPECT_EQ((frame.pose.topRightCorner<3, 1>()), Eigen::Vector3d(0, c.offsets[static_cast<size_t>(i)], 0)) << i;
    }
  }
}

// Frame 0 alone carries an image plane spacing, yet it must govern the whole stack, both the pixel
// spacing and the distance between frames.
TEST(DicomEigenArtemisIODTest, ImagePlaneSpacingWinsOverThePrivateOneWithAWarning) {
  auto file = makeImage({.frames = 3});
  addStackTags(*file->getDataset(), "Eigen", "Artemis", "0.5");
  DicomEigenArtemisIOD iod(*file->getDataset(), "");
  std::vector<Dicom::FrameDescriptor> frames = artemisFrameDescriptors(3);
  frames[0].imageDescriptor.setSpacing(Eigen::Vector3d(0.4, 0.4, 1.0), true);
  frames[0].spacingValid = true;
  Log::Capture log;
  const auto groups = iod.sortAndGroupFrames(frames);
  EXPECT_EQ(log.count(Log::Warning, "", "Contradicting spacing, 0.4 in image plane, 0.5 in private tag"), 1u);
  EXPECT_EQ(groups[0][2].imageDescriptor.spacing(), Eigen::Vector3d(0.4, 0.4, 1.0));
  // The last of three frames lies one step from the middle, (2 - 1) * 0.4 = 0.4; the private
  // spacing would give 0.5.
  EXPECT_DOUBLE_EQ(groups[0][2].pose(1, 3), 0.4);

  frames[0].imageDescriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  // Drops the warning of the first call, which would otherwise be counted again below.
  log.clear();
  iod.sortAndGroupFrames(frames);
  EXPECT_EQ(log.count(Log::Warning), 0u) << "agreeing spacings are not reported";
}

class DicomEigenArtemisLoadTest : public RegistryFolderTest {
protected:
  DicomEigenArtemisLoadTest() : RegistryFolderTest("artemis") {}
};

// Through the registry the host's loading makes one volume of the frames: slice k is frame k,
// spacing d in all three directions, placed where the frames lie.
TEST_F(DicomEigenArtemisLoadTest, TheFramesLoadAsOneVolume) {
  // The reader has to be registered before the load, or the loader could not offer it the file.
  ids.push_back(Dicom::IOD_Registry::registerLoaderIOD(&DicomEigenArtemisIOD::canLoad));
  // Width, height and frame count all differ, so swapped axes show up in the dimensions.
  const ImageSpec spec{.frames = 5, .width = 8, .height = 6};
  auto file = makeImage(spec);
  addStackTags(*file->getDataset(), "Eigen", "Artemis", "0.5");
  const std::string path = (folder / "stack.dcm").string();
  writeFile(*file, path);

  const OwningDataList items = Dicom::Loader().load(path);
  ASSERT_EQ(items.size(), 1u);
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 1);
  const MemImage& volume = *set->mem(0);
  EXPECT_EQ(volume.descriptor().dimensions(), Eigen::Vector3i(8, 6, 5));
  EXPECT_TRUE(volume.descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 0.5)));
  // x runs fastest, then y, then the slice, so voxel (3, 2, k) is at (k * 6 + 2) * 8 + 3, which is
  // 67 for k = 1.
  const auto* voxels = static_cast<const uint8_t*>(volume.data());
  // The stack advances along world +y, against the frames' normal (world -y): slice k is the
  // frame 4 - k, so that slices run along the volume's z axis.
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(voxels[(static_cast<size_t>(k) * 6 + 2) * 8 + 3], storedSample(spec, 4 - k, 3, 2, 0)) << k;
  const Eigen::Matrix4d pose = set->get(0)->matrix();
  // Slice k's centre in the world: the volume's z axis is world -y.
  const Eigen::Vector4d sliceZero = pose * Eigen::Vector4d(0, 0, -1.0, 1);
  // World y = 1.0 is where frame 4 lies, (4 - 2) * 0.5, which agrees with slice 0 holding the
  // samples of frame 4.
  EXPECT_TRUE(sliceZero.head<3>().isApprox(Eigen::Vector3d(0, 1.0, 0))) << sliceZero.transpose();
}

// The spacing is valid and just the model differs, so the refusal rests on the device; the five
// frames then stay five images of one set instead of one volume.
TEST_F(DicomEigenArtemisLoadTest, OtherDevicesKeepTheirFrames) {
  ids.push_back(Dicom::IOD_Registry::registerLoaderIOD(&DicomEigenArtemisIOD::canLoad));
  auto file = makeImage({.frames = 5});
  addStackTags(*file->getDataset(), "Eigen", "Other", "0.5");
  const std::string path = (folder / "other.dcm").string();
  writeFile(*file, path);
  const OwningDataList items = Dicom::Loader().load(path);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(dynamic_cast<const SharedImageSet*>(items[0])->size(), 5);
}

}  // namespace
}  // namespace Velkaron::US
