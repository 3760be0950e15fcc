/*
 * Drives a MainWindowBase through its public calls and checks how it acts on selected data and on
 * finished algorithm runs. Triggering the frame-selection action changes the frame selection
 * stored in the image sets themselves, so the test reads the result back from the sets. A finished
 * run leaves the window by two routes, a signal and a log entry, and both are compared for success
 * and failure.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Selection.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/gui/GuiTest.h"

#include <QAction>

#include <gtest/gtest.h>

namespace Velkaron {
namespace MainWindowFramesAndRunsTestFile {

class MainWindowFramesAndRunsTest : public Testing::GuiTest {};

// The frame-selection tool toggles the focus frame of each selected image set; sets that are
// not selected and sets without frames are left alone.
TEST_F(MainWindowFramesAndRunsTest, FrameSelectionToolTogglesTheFocusFrame) {
  MainWindowBase window;
  auto threeFrames = Testing::makeImageSet("three");
  for (int f = 0; f < 2; ++f)
    threeFrames->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 3)));
  // Frame 0 is selected while the focus is on frame 2. Toggling the focus frame therefore gives
  // {0, 2}; toggling the selected frame by mistake would give an empty selection.
  Selection firstOnly({0}, 2);
  threeFrames->setSelection(firstOnly);
  auto* set = static_cast<SharedImageSet*>(window.addData(std::move(threeFrames)));
  auto* other = static_cast<SharedImageSet*>(window.addData(Testing::makeImageSet("other")));
  window.addData(std::make_unique<SharedImageSet>());  // selected, without frames
  window.setSelectedData(DataList{set, window.data()[2]});

  QAction* tool = window.frameSelectionAction();
  ASSERT_NE(tool, nullptr);
  EXPECT_TRUE(tool->isEnabled());
  tool->trigger();
  EXPECT_EQ(set->selection().selectedIndices(), (std::vector<int>{0, 2}));
  EXPECT_EQ(other->selection().selectedIndices(), std::vector<int>{});
  // The second trigger takes frame 2 out again and must leave frame 0, which the tool did not add.
  tool->trigger();
  EXPECT_EQ(set->selection().selectedIndices(), std::vector<int>{0});
}

TEST_F(MainWindowFramesAndRunsTest, FinishedRunsAreLoggedAndSignalled) {
  MainWindowBase window;
  Testing::ParameterAlgorithm algorithm;
  algorithm.setFactoryInfo({"Test.Parameters", "Parameters", {}});
  std::vector<std::pair<Algorithm*, bool>> heard;
  QObject::connect(&window, &MainWindowBase::algorithmFinished,
                   [&](Algorithm* a, bool success) { heard.emplace_back(a, success); });
  // The capture has to exist before the two notifications, or their messages would not be counted.
  Log::Capture log;
  window.notifyAlgorithmFinished(&algorithm, true);
  window.notifyAlgorithmFinished(&algorithm, false);
  EXPECT_EQ(heard, (std::vector<std::pair<Algorithm*, bool>>{{&algorithm, true}, {&algorithm, false}}));
  EXPECT_EQ(log.count(Log::Info, "MainWindowBase", "Test.Parameters finished"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "MainWindowBase", "Test.Parameters failed"), 1u);
}

}  // namespace MainWindowFramesAndRunsTestFile
}  // namespace Velkaron
