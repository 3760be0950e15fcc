#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/RunProcess.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/TestHelpers.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <QAction>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>

#include <filesystem>

namespace Velkaron::Testing {
namespace {

/// A user's way through the calibration in the workstation: two crossing sweeps opened from a
/// file, the calibration panel opened from the menu, one evaluation, one optimisation, the
/// result on both sweeps, a volume compounded from them and the sweeps saved.
class CalibrationWalkTest : public WorkstationWalkTest {
protected:
  double similarityInStatusBar() const {
    const QRegularExpression pattern(R"(^Similarity (\S+), overlap)");
    const QRegularExpressionMatch match = pattern.match(window->statusBar()->currentMessage());
    EXPECT_TRUE(match.hasMatch()) << window->statusBar()->currentMessage().toStdString();
    return match.captured(1).toDouble();
  }

  /// The sweeps of the demo share one frame geometry, so one calibration at the probe tip is
  /// one calibration at the image centre.
  static Eigen::Matrix4d calibration(const TrackedSharedImageSet& sweep) { return sweep.tracking(-1)->calibration(); }
};

TEST_F(CalibrationWalkTest, CalibrateCompoundAndSave) {
  const std::string input = settings.folder() + "/crossing.vkf";
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" + input + "' 24 --crossing");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(input), &error)) << error.toStdString();
  const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
  ASSERT_EQ(sweeps.size(), 2u);
  window->setSelectedData({sweeps[0], sweeps[1]});

  QAction* calibrate = menuEntry("Ultrasound", "Ultrasound Calibration");
  ASSERT_NE(calibrate, nullptr);
  ASSERT_TRUE(calibrate->isEnabled());
  calibrate->trigger();
  // The plug-in's panel, reached as the user does: by its buttons.
  Controller* panel = window->controller("US.UltrasoundCalibration");
  ASSERT_NE(panel, nullptr);

  panel->findChild<QPushButton*>("pushButtonEval")->click();
  const double before = similarityInStatusBar();
  const Eigen::Matrix4d start = calibration(*sweeps[0]);

  auto* dialog = window->findChild<OptimizationDialog*>("OptimizationDialog");
  ASSERT_NE(dialog, nullptr);
  dialog->setMaxEvaluations(80);
  dialog->findChild<QPushButton*>("run")->click();
  EXPECT_FALSE(calibration(*sweeps[0]).isApprox(start, 1e-9)) << "the run changed the calibration";
  EXPECT_TRUE(calibration(*sweeps[0]).isApprox(calibration(*sweeps[1]), 1e-9)) << "one calibration for both";
  panel->findChild<QPushButton*>("pushButtonEval")->click();
  EXPECT_GT(similarityInStatusBar(), before);

  // The calibrated sweeps compound, and save with their calibration.
  window->setSelectedData({sweeps[0], sweeps[1]});
  AlgorithmController* compounding = window->openAlgorithm("US.GlSweepCompounding");
  ASSERT_NE(compounding, nullptr);
  ASSERT_EQ(compounding->runAlgorithm(), 0);
  ASSERT_FALSE(compounding->lastOutput().empty());
  const Eigen::Matrix4d calibrated = sweeps[1]->tracking(-1)->calibration();
  const std::string output = settings.folder() + "/calibrated.vkf";
  window->setSelectedData({sweeps[0], sweeps[1]});
  ASSERT_TRUE(window->saveSelection(QString::fromStdString(output), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(output), &error)) << error.toStdString();
  const std::vector<TrackedSharedImageSet*> reread = window->data().getAll<TrackedSharedImageSet>();
  ASSERT_EQ(reread.size(), 4u);
  EXPECT_TRUE(reread[3]->tracking(-1)->calibration().isApprox(calibrated, 1e-9));
}

}  // namespace
}  // namespace Velkaron::Testing
