// The registration's penalty box, offscreen, with the real point-correspondence and global
// initialisation panels opened in a window: which rows show, the landmark selector and its
// ranges, the live errors against their ranges, the total factor, and modules that go away.

#include "us/registration/SweepRegPenaltyWidget.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/PointCorrespondences.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/PluginPanelsTest.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace SweepRegPenaltyWidgetTestFile {

using Penalty = SweepGlobalInitAlgorithm::Penalty;

// These tests drive the registration's penalty box through real modules opened in a window and
// read the result back from its widgets and from the registration. The fixture owns a phantom
// sweep and volume, the registration, the window and the box, and each test chooses when the box
// is made relative to the modules. Modules already open are picked up when the box is built, while
// later ones are passed to registerModule. Changes made directly on a module's points or errors
// are followed by updateGUI before the widgets are read. The registration holds one penalty module
// at a time, which the tests follow as modules come and go.
class PenaltyBox : public Velkaron::US::Testing::PluginPanelsTest {
protected:
  void TearDown() override {
    // The box was given raw pointers to the window and the registration, so it goes before both.
    // The window goes while the sweep and volume its modules were built on still exist. Resetting
    // an empty pointer does nothing, so a test may release any of these itself.
    box.reset();
    window.reset();
    registration.reset();
    PluginPanelsTest::TearDown();
  }

  /// Opens the module in the window as the menu does (its panel's init runs).
  template <typename T>
  T* open(std::unique_ptr<T> made) {
    // Taken before the move, because the unique_ptr is empty afterwards. The pointer is usable
    // only until the module is closed or the window is destroyed.
    T* module = made.get();
    made->setFactoryInfo({"US.Module", "", DataList({pair.sweep.get(), pair.volume.get()})});
    EXPECT_NE(window->openAlgorithm(std::move(made)), nullptr);
    return module;
  }
  SweepPointCorrAlgorithm* openPointCorr() {
    return open(std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, ""));
  }
  SweepGlobalInitAlgorithm* openGlobalInit() {
    return open(std::make_unique<SweepGlobalInitAlgorithm>(*pair.sweep, *pair.volume, nullptr));
  }
  // Selected pairs on frames 0, 1, 2 whose volume points lie `distances[i]` mm beside them.
  static void addPairs(SweepPointCorrAlgorithm& pointCorr, const std::vector<double>& distances) {
    for (size_t i = 0; i < distances.size(); ++i) {
      PointsOnImage& us = pointCorr.sweepPoints();
      // Pair i sits on frame i at x = 2i, so the third one is at (4, 5, 0) on frame 2.
      const size_t k = us.addImagePoint(Eigen::Vector3d(2.0 * double(i), 5, 0), int(i));
      us.setSelected(k, true);
      PointsOnImage& volume = pointCorr.volumePoints();
      // The volume point is placed from the sweep point's present world position, so the given
      // distance holds for the pose at the time of this call. The inner call returns the index
      // that setSelected needs.
      volume.setSelected(volume.addWorldPoint(us.worldPoint(k) + Eigen::Vector3d(distances[i], 0, 0), true), true);
      // Names count from 1 while indices count from 0: index 0 becomes "Landmark 1".
      pointCorr.correspondences().setName(k, "Landmark " + std::to_string(k + 1));
    }
  }
  void makeBox() { box = std::make_unique<SweepRegPenaltyWidget>(window.get(), registration.get()); }

  QGroupBox* group() const { return box->findChild<QGroupBox*>("groupBoxPenalty"); }
  QComboBox* selector() const { return box->findChild<QComboBox*>("comboBoxSelectedLandmark"); }
  QString total() const { return box->findChild<QLabel*>("labelPenaltyVal")->text(); }
  const SweepRegPenaltyWidget::PenaltyControl& row(int i) const { return box->rows()[size_t(i)]; }
  // isHidden reports whether a widget was hidden explicitly. isVisible would be false for every
  // row here, since the box itself is never shown on screen.
  bool rowShown(int i) const { return !row(i).enabled->isHidden() && !row(i).value->isHidden(); }
  bool bold(int i) const { return row(i).value->styleSheet().contains("bold"); }
  /// Contrast ratio (WCAG) of a value's text colour against the darkest pixel of the value as
  /// drawn on a light theme's window colour: the background the text stands on (white text
  /// on that light grey scores 1.5).
  double contrast(int i) const {
    // The label keeps the changed palette and size after the measurement, as they are set on the
    // real widget.
    QLabel& label = *row(i).value;
    QPalette light = label.palette();
    light.setColor(QPalette::Window, QColor(0xd4, 0xd4, 0xd4));
    light.setColor(QPalette::WindowText, Qt::black);
    label.setPalette(light);
    label.setAutoFillBackground(true);
    label.adjustSize();
    const QImage drawn = label.grab().toImage();
    auto luminance = [](QRgb c) {
      auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
    };
    // 1.0 is the luminance of white, the highest possible, so any darker pixel replaces it.
    double darkest = 1.0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        darkest = std::min(darkest, luminance(drawn.pixel(x, y)));
    // The text colour comes from the style sheet because antialiasing blends the drawn glyph edges
    // with the background. Any style without "red" counts as white.
    const double text = luminance(label.styleSheet().contains("red") ? qRgb(255, 0, 0) : qRgb(255, 255, 255));
    // Red has luminance 0.2126, so on pure black it reaches 0.2626 / 0.05, about 5.25, and white
    // reaches 21. A limit of 4.5 for red therefore needs a nearly black background.
    return (text + 0.05) / (darkest + 0.05);
  }

  // Declared before the registration, whose initialiser dereferences the sweep and the volume.
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  std::unique_ptr<UltrasoundRegistrationAlgorithm> registration =
      std::make_unique<UltrasoundRegistrationAlgorithm>(*pair.sweep, *pair.volume, nullptr);
  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  std::unique_ptr<SweepRegPenaltyWidget> box;
};

TEST_F(PenaltyBox, WithoutModulesTheBoxStaysHidden) {
  makeBox();
  EXPECT_TRUE(group()->isHidden());
  EXPECT_EQ(registration->penalty(), nullptr);
  // The "All" entry is there even without landmarks, so selector index n stands for landmark index
  // n - 1.
  EXPECT_EQ(selector()->count(), 1);
  EXPECT_EQ(selector()->itemText(0), "All");
}

TEST_F(PenaltyBox, PointCorrespondencesShowTheLandmarkRowAndItsSelector) {
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {4.0, 4.0, 4.0});
  // Capturing starts after the module is opened, so the count covers the making of the box alone.
  Log::Capture log;
  makeBox();
  EXPECT_EQ(log.count(Log::Debug, "", "Connected SweepPointCorr to Penalty"), 1u);
  EXPECT_EQ(registration->penalty(), pointCorr);
  EXPECT_FALSE(group()->isHidden());
  EXPECT_FALSE(selector()->isHidden());
  EXPECT_TRUE(rowShown(0));
  for (int i = 1; i < 5; ++i)
    EXPECT_FALSE(rowShown(i)) << i;
  ASSERT_EQ(selector()->count(), 4);
  EXPECT_EQ(selector()->itemText(1), "Landmark 1");
  EXPECT_EQ(selector()->itemText(3), "Landmark 3");
  // All three distances are equal, so the expected text does not depend on how they are combined.
  EXPECT_EQ(row(0).value->text(), "4 mm");
  EXPECT_TRUE(total().isEmpty()) << "4 mm within 10 mm: a factor of exactly 1 shows nothing";

  // Correspondences removed: the selector follows.
  pointCorr->sweepPoints().removePoint(2);
  // The same index is removed from both lists, which keeps the remaining points paired. Two
  // landmarks and "All" then make three entries.
  pointCorr->volumePoints().removePoint(2);
  box->updateGUI();
  EXPECT_EQ(selector()->count(), 3);
}

TEST_F(PenaltyBox, LandmarkRangesAllAndPerLandmark) {
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {4.0, 4.0});
  makeBox();
  QDoubleSpinBox* range = row(0).range;
  // A landmark whose range was never set shows the default range.
  selector()->setCurrentIndex(2);
  EXPECT_DOUBLE_EQ(range->value(), 10.0);
  EXPECT_EQ(range->text(), "10 mm");  // never "10.0 mm"
  // Qt emits valueChanged within setValue, so the module can be checked at once without running an
  // event loop.
  range->setValue(3.5);
  EXPECT_DOUBLE_EQ(pointCorr->perLandmarkRange(1), 3.5);
  EXPECT_DOUBLE_EQ(pointCorr->defaultLandmarkRange(), 10.0);
  selector()->setCurrentIndex(1);
  EXPECT_DOUBLE_EQ(range->value(), 10.0);
  selector()->setCurrentIndex(2);
  EXPECT_DOUBLE_EQ(range->value(), 3.5);
  // Under "All" the range becomes the default and single ranges are dropped.
  selector()->setCurrentIndex(0);
  range->setValue(7.0);
  EXPECT_DOUBLE_EQ(pointCorr->defaultLandmarkRange(), 7.0);
  // Landmark 2 held 3.5 before. A range of 0 marks a landmark without its own range, which then
  // falls back to the default.
  EXPECT_DOUBLE_EQ(pointCorr->perLandmarkRange(1), 0.0);
}

TEST_F(PenaltyBox, ErrorsBeyondTheirRangeTurnBoldRedAndTheTotalShows) {
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {15.0});
  makeBox();
  EXPECT_EQ(row(0).value->text(), "15 mm");
  EXPECT_TRUE(bold(0));
  EXPECT_TRUE(row(0).value->styleSheet().contains("color: red"));
  EXPECT_GE(contrast(0), 4.5);
  // The error exceeds the default range of 10 mm, and the factor shown is range / error: 10 / 15 =
  // 0.667.
  EXPECT_EQ(total(), "Penalty 0.667");
  // "All" is still selected, so this raises the default range. 15 mm now lies within 20 mm and the
  // factor returns to 1, which is shown as no text.
  row(0).range->setValue(20.0);
  box->updateGUI();
  EXPECT_TRUE(row(0).value->styleSheet().contains("color: white"));
  // White on its own dark background, whatever the theme's window colour.
  EXPECT_GE(contrast(0), 7.0);
  EXPECT_TRUE(total().isEmpty());

  // The global initialisation's angle rows: a range of 0 judges nothing.
  SweepGlobalInitAlgorithm* globalInit = openGlobalInit();
  // This module was opened after the box was made, so it is registered by hand with its
  // controller.
  box->registerModule(window->controllerOf(globalInit), globalInit);
  // Multiplying from the left turns the sweep by 60 degrees about the world's z axis, on top of
  // the pose it already has.
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 60)) *
                              pair.sweep->registration());
  row(1).enabled->setChecked(true);
  EXPECT_TRUE(globalInit->penaltyEnabled(SweepGlobalInitAlgorithm::BeamAngle));
  std::vector<double> errors;
  globalInit->evaluateError(errors);  // as the registration's next evaluation does
  box->updateGUI();
  EXPECT_TRUE(rowShown(1));
  EXPECT_EQ(row(1).value->text(), "60 °");
  EXPECT_TRUE(bold(1));
  row(1).range->setValue(0.0);
  box->updateGUI();
  EXPECT_FALSE(bold(1));
}

TEST_F(PenaltyBox, BothModulesTheGlobalInitialisationTakesTheLandmarksAndModulesLeaveCleanly) {
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {6.0});
  makeBox();
  SweepGlobalInitAlgorithm* globalInit = openGlobalInit();
  box->registerModule(window->controllerOf(globalInit), globalInit);
  EXPECT_EQ(box->globalInit(), globalInit);
  EXPECT_EQ(registration->penalty(), globalInit);
  // The registration's penalty is now the global initialisation, so the correspondences are
  // detached from the registration and serve only as the source of the landmark distance.
  EXPECT_EQ(pointCorr->registrationAlgorithm(), nullptr);
  EXPECT_TRUE(globalInit->penaltyAvailable(SweepGlobalInitAlgorithm::LandmarkDistance));
  globalInit->setPenaltyEnabled(SweepGlobalInitAlgorithm::LandmarkDistance, true);
  std::vector<double> errors;
  globalInit->evaluateError(errors);
  EXPECT_NEAR(errors[0], 6.0, 1e-9) << "the landmark distance comes from the correspondences";
  // Only the landmark distance (row 0) and the beam angle (row 1) are expected to show.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(rowShown(i), i == 0 || i == 1) << i;

  // The correspondences' panel closes: the global initialisation forgets them.
  Log::Capture log;
  // Closing the panel ends the module's life, so pointCorr must not be used below this line.
  ASSERT_TRUE(window->closeAlgorithm(pointCorr));
  EXPECT_EQ(log.count(Log::Debug, "", "Removed SweepPointCorr from Penalty"), 1u);
  EXPECT_EQ(box->pointCorr(), nullptr);
  EXPECT_FALSE(globalInit->penaltyAvailable(SweepGlobalInitAlgorithm::LandmarkDistance));
  // The landmark penalty is still switched on, yet the evaluation must not reach for the closed
  // module: its error becomes 0 instead of the earlier 6.
  globalInit->evaluateError(errors);
  EXPECT_EQ(errors[0], 0.0);
  EXPECT_EQ(registration->penalty(), globalInit);
  EXPECT_TRUE(selector()->isHidden());

  ASSERT_TRUE(window->closeAlgorithm(globalInit));
  EXPECT_EQ(log.count(Log::Debug, "", "Removed SweepGlobalInit from Penalty"), 1u);
  EXPECT_EQ(registration->penalty(), nullptr);
  EXPECT_TRUE(group()->isHidden());
}

TEST_F(PenaltyBox, TheGlobalInitialisationLeavingHandsThePenaltyToTheCorrespondences) {
  SweepGlobalInitAlgorithm* globalInit = openGlobalInit();
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {2.0});
  makeBox();
  // Both modules were open when the box was made, and the global initialisation takes precedence
  // as it does when it is registered later.
  EXPECT_EQ(registration->penalty(), globalInit);
  ASSERT_TRUE(window->closeAlgorithm(globalInit));
  EXPECT_EQ(registration->penalty(), pointCorr);
  // The link is restored in both directions: the registration names the correspondences as its
  // penalty, and they name the registration.
  EXPECT_EQ(pointCorr->registrationAlgorithm(), registration.get());
  EXPECT_TRUE(rowShown(0));
  EXPECT_FALSE(rowShown(1));
}

TEST_F(PenaltyBox, TheBoxGoingFirstLeavesNoModuleAttached) {
  SweepGlobalInitAlgorithm* globalInit = openGlobalInit();
  SweepPointCorrAlgorithm* pointCorr = openPointCorr();
  addPairs(*pointCorr, {2.0});
  makeBox();
  // Both modules are still open here, so the box has to detach them from the registration and from
  // each other as it is destroyed.
  box.reset();
  EXPECT_EQ(registration->penalty(), nullptr);
  EXPECT_EQ(globalInit->registrationAlgorithm(), nullptr);
  EXPECT_FALSE(globalInit->penaltyAvailable(SweepGlobalInitAlgorithm::LandmarkDistance));
  // The modules and then the registration go in any order afterwards.
  ASSERT_TRUE(window->closeAlgorithm(pointCorr));
  std::vector<double> errors;
  // With the correspondences closed, this evaluation would use a destroyed object if the global
  // initialisation still held them.
  globalInit->evaluateError(errors);
  // The registration goes while the global initialisation is still open in the window, the reverse
  // of the order in which those two would be released by TearDown.
  registration.reset();
  window.reset();
}

}  // namespace SweepRegPenaltyWidgetTestFile
}  // namespace Velkaron::US
