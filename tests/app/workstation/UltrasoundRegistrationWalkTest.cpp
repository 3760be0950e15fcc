#include "sdk/core/Pose.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegistrationResultsAlgorithm.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>

namespace Velkaron::Testing {
namespace UltrasoundRegistrationWalkTestFile {

/// A user's way through the ultrasound registration in the workstation: the demo sweep and its
/// CT phantom opened from files, the point-correspondence and global-initialisation panels
/// opened from the menu, the registration panel showing their penalties, "Compute", the result
/// recorded, then the registered pair compounded, saved and opened again.
class UltrasoundRegistrationWalkTest : public WorkstationWalkTest {
protected:
  // The plug-in's classes are reached through the SDK's faces only: the test does not link it.
  static ErrorFunction* penaltyOf(AlgorithmController* panel) {
    return dynamic_cast<PenaltyConsumer*>(panel->algorithm())->penalty();
  }
  static double landmarkTerm(AlgorithmController* globalInitPanel) {
    std::vector<double> errors;
    dynamic_cast<ErrorFunction*>(globalInitPanel->algorithm())->evaluateError(errors);
    return errors.at(0);
  }
};

TEST_F(UltrasoundRegistrationWalkTest, PenaltiesOfOpenPanelsComputeRecordCompoundSaveAndReopen) {
  const std::string sweepFile = settings.folder() + "/demo.vkf";
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" +
                                               sweepFile + "' 12 --ct");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(sweepFile), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(settings.folder() + "/demo-ct.mha"), &error))
      << error.toStdString();
  auto* sweep = window->data().getFirst<TrackedSharedImageSet>();
  SharedImageSet* ct = window->data().getImage(Data::Kind::Volume, Data::Modality::CT);
  ASSERT_NE(sweep, nullptr);
  ASSERT_NE(ct, nullptr);

  // The modules first, as a user sets landmarks and the initialisation up.
  window->setSelectedData({sweep, ct});
  AlgorithmController* points = dynamic_cast<AlgorithmController*>(openFromMenu("Sweep to Volume Point Correspondences", "US.SweepPointCorr"));
  ASSERT_NE(points, nullptr);
  const double w = sweep->sizeX(), h = sweep->sizeY();
  for (const auto& [position, frame] : std::vector<std::pair<Eigen::Vector3d, int>>{
           {{-0.2 * w, -0.2 * h, 0}, 2}, {{0.2 * w, 0.1 * h, 0}, 6}, {{0, 0.25 * h, 0}, 9}}) {
    PointsOnImage& us = landmarks(*sweep);
    const size_t k = us.addImagePoint(position, frame);
    us.setSelected(k, true);
    PointsOnImage& volume = landmarks(*ct);
    volume.setSelected(volume.addWorldPoint(us.worldPoint(k) + Eigen::Vector3d(1, 0, 0), true), true);
  }
  window->setSelectedData({ct, sweep});
  AlgorithmController* init = dynamic_cast<AlgorithmController*>(openFromMenu("Sweep Global Initialization", "US.SweepGlobalInit"));
  ASSERT_NE(init, nullptr);

  window->setSelectedData({sweep, ct});
  AlgorithmController* panel = dynamic_cast<AlgorithmController*>(openFromMenu("Ultrasound Registration", "US.UltrasoundRegistration"));
  ASSERT_NE(panel, nullptr);
  Algorithm* registration = panel->algorithm();
  EXPECT_EQ(penaltyOf(panel), dynamic_cast<ErrorFunction*>(init->algorithm()))
      << "the global initialisation judges, with the landmarks inside";
  EXPECT_FALSE(panel->findChild<QGroupBox*>("groupBoxPenalty")->isHidden());
  auto* landmarkRow = panel->findChild<QCheckBox*>("checkBoxDistancePenalty");
  ASSERT_FALSE(landmarkRow->isHidden()) << "the correspondences give the landmark distance";
  landmarkRow->setChecked(true);
  EXPECT_NEAR(landmarkTerm(init), 1.0, 1e-6) << "each CT landmark 1 mm beside its sweep landmark";

  // A workspace keeper of registration results, as another panel would have opened it.
  auto keeper = std::make_unique<RegistrationResultsAlgorithm>(DataList({sweep, ct}));
  RegistrationResultsAlgorithm* results = keeper.get();
  window->openAlgorithm(std::move(keeper));

  // "Local Rigid" on a coarse grid; the CT moves.
  panel->findChild<QDoubleSpinBox*>("doubleSpinBoxVolSpacing")->setValue(3.0);
  panel->findChild<QListWidget*>("listWidget")->item(1)->setCheckState(Qt::Checked);
  const Eigen::Matrix4d ctBefore = ct->matrix(-1);
  auto* compute = panel->findChild<QPushButton*>("pushButtonCompute");
  ASSERT_TRUE(compute->isEnabled());
  compute->click();
  EXPECT_EQ(registration->status(), 0);
  ASSERT_EQ(results->results().size(), 1u);
  EXPECT_EQ(results->results().result(0).name.rfind("Registration (", 0), 0u)
      << results->results().result(0).name << ": the pass's optimiser ran";
  EXPECT_EQ(results->results().result(0).poses[0].data, sweep);
  EXPECT_EQ(results->results().result(0).poses[1].data, ct);
  EXPECT_EQ(results->results().result(0).configuration.param<int>("transformationMode", 0), 2);
  const Eigen::Matrix4d registered = ct->matrix(-1);
  double t = 0, r = 0;
  Pose::distance(ctBefore, registered, t, r, nullptr, false);
  EXPECT_LT(t, 20.0) << "the phantom under its own sweep stays close";
  EXPECT_LT(r, 15.0);

  // What it hands out opens in the next features: compounding, saving, opening again.
  compoundSaveAndReopen(sweep, {sweep, ct}, settings.folder() + "/registered.vkf");
  if (HasFatalFailure())
    return;
  const std::vector<SharedImageSet*> cts = window->data().getImages(Data::Kind::Volume, Data::Modality::CT);
  ASSERT_EQ(cts.size(), 2u);
  EXPECT_TRUE(Velkaron::Test::matricesNear(cts[1]->matrix(-1), registered, 1e-6));
  EXPECT_EQ(window->data().getAll<TrackedSharedImageSet>().size(), 2u);

  // Closing the registration first, then the modules, leaves nothing dangling.
  EXPECT_TRUE(window->closeAlgorithm(registration));
  EXPECT_TRUE(window->closeAlgorithm(points->algorithm()));
  EXPECT_EQ(landmarkTerm(init), 0.0) << "the global initialisation no longer asks the closed correspondences";
}

}  // namespace UltrasoundRegistrationWalkTestFile
}  // namespace Velkaron::Testing
