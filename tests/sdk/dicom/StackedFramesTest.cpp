#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

namespace Velkaron::Dicom {
namespace {

using namespace Test::DicomTestData;

/// Frames of the identity orientation at the given positions along one world axis, one group
/// that the loader is asked to stack.
class PositionedStackIOD : public MultiFrameImageIOD {
public:
  PositionedStackIOD(DcmDataset& dataset, const std::string& path, std::vector<double> positions, int axis)
    : MultiFrameImageIOD(dataset, path), m_positions(std::move(positions)), m_axis(axis) {}
  std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> frames) override {
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].pose = Eigen::Matrix4d::Identity();
      frames[i].pose(m_axis, 3) = m_positions[i];
      frames[i].poseValid = true;
    }
    return {std::move(frames)};
  }
  bool groupsAreVolumes() const override { return true; }

private:
  std::vector<double> m_positions;
  int m_axis;
};

class StackedFramesTest : public RegistryFolderTest {
protected:
  StackedFramesTest() : RegistryFolderTest("stacked_frames") {}

  /// Loads frames at `positions` along world axis `axis` (0 x, 1 y, 2 z), into a tracked set
  /// when `tracked`.
  const SharedImageSet* load(const std::vector<double>& positions, int axis = 0, bool tracked = false) {
    ids.push_back(IOD_Registry::registerLoaderIOD([positions, axis](DcmDataset& dataset, const std::string& path) {
      return new PositionedStackIOD(dataset, path, positions, axis);
    }));
    if (tracked)
      ids.push_back(IOD_Registry::registerContainerFactory(
        [](DcmDataset&, const std::string&) { return std::make_unique<TrackedSharedImageSet>(); }));
    const std::string path = (folder / "frames.dcm").string();
    writeFile(*makeImage({.frames = static_cast<int>(positions.size())}), path);
    items = Loader().load(path);
    return items.size() == 1 ? dynamic_cast<const SharedImageSet*>(items[0]) : nullptr;
  }
  OwningDataList items;
};

// The frames' normal is world z, but they advance along x: no stack, frames kept, warned.
TEST_F(StackedFramesTest, FramesThatAreNoStackStayFrames) {
  struct Case {
    const char* name;
    std::vector<double> positions;
  };
  for (const Case& c : {Case{"uneven", {0, 1, 3}}, Case{"in the image plane", {0, 1, 2}}, Case{"equal", {2, 2, 2}}}) {
    Log::Capture log;
    const SharedImageSet* set = load(c.positions);
    ASSERT_TRUE(set) << c.name;
    EXPECT_EQ(set->size(), 3) << c.name;
    EXPECT_EQ(log.count(Log::Warning, "DICOM", "are no evenly spaced stack"), 1u) << c.name;
    TearDown();
    SetUp();
  }
}

// Frames 0.5 mm apart along their normal become one volume placed at the stack's centre, in
// a plain and in a tracked set alike: the tracked set gets no tracking sequence of the frame
// poses (stacking would empty it, or, where poses are looked up by time, leave it placing
// the volume at the first frame).
TEST_F(StackedFramesTest, AStackBecomesOneVolumeAtItsCentre) {
  for (const bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked set" : "plain set");
    const SharedImageSet* set = load({1.0, 1.5, 2.0, 2.5}, 2, tracked);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->size(), 1);
    EXPECT_EQ(set->descriptor(0).slices(), 4);
    EXPECT_DOUBLE_EQ(set->descriptor(0).spacing().z(), 0.5);
    const auto* trackedSet = dynamic_cast<const TrackedSharedImageSet*>(set);
    EXPECT_EQ(trackedSet != nullptr, tracked);
    if (trackedSet) {
      EXPECT_EQ(trackedSet->numTracking(), 0);
    }
    EXPECT_TRUE(set->matrix(0).isApprox(Velkaron::Test::translationMatrix(0, 0, 1.75))) << set->matrix(0);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace Velkaron::Dicom
