// Frames processed on a grabbing thread while the panel edits the processing object on the GUI
// thread (run under ThreadSanitizer in the tsan preset).
#include "tests/support/gui/GuiTest.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/ProcessUltrasoundController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/PropertiesWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QSpinBox>

#include <atomic>
#include <thread>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

class ProcessingThreadTest : public Velkaron::Testing::GuiTest {};

TEST_F(ProcessingThreadTest, GrabbingThreadAndPanelEditsShareTheObjectSafely) {
  ProcessUltrasound processing;
  processing.updateGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixels,
                                                             ImageDescriptor(PixelType::UByte, 160, 120, 1, 3),
                                                             Eigen::Vector2d(80, 5), 120.0, 100.0, 0.0, true),
                            -1);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  panel.findChild<QCheckBox*>("checkBox_duplicateFrames")->setChecked(true);
  ASSERT_NE(panel.duplicatesPanel(), nullptr);

  Log::Capture log;  // the depth warning, decimated, from both threads
  std::atomic<bool> stop{false};
  std::atomic<int> processed{0};
  std::thread grabber([&] {
    const auto still = US::Testing::makeGrabbedFrame(false, 3, 160, 120);
    const auto moving = US::Testing::makeGrabbedFrame(true, 3, 160, 120);
    for (int i = 0; !stop || i < 50; ++i) {
      processing.processFrame(i % 3 == 0 ? *moving : *still);
      ++processed;
    }
  });
  auto* crop = panel.findChild<QCheckBox*>("checkBox_applyCrop");
  auto* mask = panel.findChild<QCheckBox*>("checkBox_applyMask");
  auto* threshold = panel.findChild<QSpinBox*>("spinBox_colorRemovalThreshold");
  for (int step = 0; step < 60; ++step) {
    crop->setChecked(step % 2 == 0);
    mask->setChecked(step % 3 == 0);
    threshold->setValue(step % 4 == 0 ? 18 : 0);
    // The sub-panel's edit of the remover, as its form sends it.
    Properties change("RemoveDuplicateFrames");
    change.setParam("diffMax", step % 5);
    processing.configureRemoveDuplicates(change);
    QApplication::processEvents();
  }
  stop = true;
  grabber.join();
  QApplication::processEvents();
  EXPECT_GE(processed.load(), 50);
  // The panel shows the last state it was given.
  EXPECT_EQ(crop->isChecked(), processing.parameters().applyCrop);
}

}  // namespace
