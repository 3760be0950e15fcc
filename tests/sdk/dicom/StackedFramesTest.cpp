#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"

#include <gtest/gtest.h>

namespace Velkaron::Dicom {
namespace {

using namespace Test::DicomTestData;

/// Frames along world x at the given positions, one group that the loader is asked to stack.
class PositionedStackIOD : public MultiFrameImageIOD {
public:
  PositionedStackIOD(DcmDataset& dataset, const std::string& path, std::vector<double> positions)
    : MultiFrameImageIOD(dataset, path), m_positions(std::move(positions)) {}
  std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> frames) override {
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].pose = Eigen::Matrix4d::Identity();
      frames[i].pose(0, 3) = m_positions[i];
      frames[i].poseValid = true;
    }
    return {std::move(frames)};
  }
  bool groupsAreVolumes() const override { return true; }

private:
  std::vector<double> m_positions;
};

class StackedFramesTest : public RegistryFolderTest {
protected:
  StackedFramesTest() : RegistryFolderTest("stacked_frames") {}

  const SharedImageSet* load(const std::vector<double>& positions) {
    ids.push_back(IOD_Registry::registerLoaderIOD([positions](DcmDataset& dataset, const std::string& path) {
      return new PositionedStackIOD(dataset, path, positions);
    }));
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

}  // namespace
}  // namespace Velkaron::Dicom
