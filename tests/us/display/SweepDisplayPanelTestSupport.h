#pragma once

#include "sdk/core/Pose.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/SweepDisplayDataController.h"

#include <gtest/gtest.h>

#include <memory>

namespace Velkaron::US::Testing {

/// Upright frame i of a sweep along world y, turned a little more about world z than the one
/// before, so that every focus frame has its own pose.
inline Eigen::Matrix4d panelFramePose(int i) {
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(i * 0.02, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return pose(turn * uprightRotation(), Eigen::Vector3d(0.3 * i, i, 0));
}

/// 20 frames at panelFramePose(0..19).
inline std::unique_ptr<UltrasoundSweep> panelSweep() {
  SyntheticSweepSpec spec;
  for (int i = 0; i < 20; ++i)
    spec.poses.push_back(panelFramePose(i));
  auto sweep = makeSyntheticSweep(std::move(spec));
  sweep->setName("panel sweep");
  return sweep;
}

/// A main window with one view group (three MPR views, one 3D view) besides its frame view,
/// showing the sweep of makeSweep(), and the "Sweep Display" panel on it.
class SweepDisplayPanelTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    group = window.display()->addViewGroup();
    sweep = static_cast<UltrasoundSweep*>(window.addData(makeSweep()));
    panel = std::make_unique<SweepDisplayDataController>(DataList{sweep});
    panel->setMainWindowBase(&window);
    panel->init();
  }
  void TearDown() override {
    panel.reset();
    GuiTest::TearDown();
  }
  virtual std::unique_ptr<UltrasoundSweep> makeSweep() { return panelSweep(); }
  ImageView2D& mpr(int i) const { return *group->mprViews()[size_t(i)]; }
  Eigen::Matrix4d linked(int index) const { return SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, index, false); }
  /// Presses "Center": the group's 3D view looks at the sweep's centre from `extentsAway`
  /// times its largest extent. Returns the centre.
  Eigen::Vector3d centreAndExpectCameraAt(double extentsAway) {
    Eigen::Vector3d centre;
    Eigen::Vector3d extent;
    sweep->globalBoundingBox(true, true, centre, extent);
    panel->onCenter();
    const ImageView3D& view = *group->volumeViews()[0];
    EXPECT_TRUE(view.sceneCenter().isApprox(centre));
    EXPECT_NEAR(view.cameraDistance(), extentsAway * extent.maxCoeff(), 1e-6);
    return centre;
  }

  Velkaron::Test::TemporarySettings settings;
  MainWindowBase window;
  ViewGroup* group = nullptr;
  UltrasoundSweep* sweep = nullptr;
  std::unique_ptr<SweepDisplayDataController> panel;
};

}  // namespace Velkaron::US::Testing
