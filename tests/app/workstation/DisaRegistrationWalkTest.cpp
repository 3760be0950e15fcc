#include "sdk/core/Pose.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <QCheckBox>
#include <QPushButton>

namespace Velkaron::Testing {
namespace DisaRegistrationWalkTestFile {

/// A user's way through the DISA registration in the workstation: the demo sweep and its CT
/// phantom (velkaron-demo-sweep --ct, 53 frames: 26 mm, what DISA takes without a weighting)
/// opened from files, the panel opened from the menu, the
/// sweep placed on the CT ("Initialize Pose"), the advanced settings looked at, "Compute", a
/// volume compounded from the registered sweep, and both saved and opened again.
class DisaRegistrationWalkTest : public WorkstationWalkTest {
protected:
  template <typename Widget>
  static Widget* child(QWidget* panel, const QString& text) {
    for (Widget* candidate : panel->findChildren<Widget*>())
      if (candidate->text() == text)
        return candidate;
    return nullptr;
  }
};

TEST_F(DisaRegistrationWalkTest, InitializeRegisterCompoundSaveAndReopen) {
  const std::string sweepFile = settings.folder() + "/demo.vkf", ctFile = settings.folder() + "/demo-ct.mha";
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" +
                                               sweepFile + "' 53 --ct");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(sweepFile), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(ctFile), &error)) << error.toStdString();
  auto* sweep = window->data().getFirst<TrackedSharedImageSet>();
  SharedImageSet* ct = window->data().getImage(Data::Kind::Volume, Data::Modality::CT);
  ASSERT_NE(sweep, nullptr);
  ASSERT_NE(ct, nullptr);
  window->setSelectedData({sweep, ct});

  QAction* entry = menuEntry("Ultrasound", "Ultrasound DISA Registration");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isEnabled());
  entry->trigger();
  auto* panel = dynamic_cast<AlgorithmController*>(window->controller("US.UltrasoundDISARegistration"));
  ASSERT_NE(panel, nullptr);

  // "Initialize Pose" puts the sweep's centre on the CT's centre.
  child<QPushButton>(panel, "Initialize Pose")->click();
  const Eigen::Vector3d ctCentre = ct->matrixToWorld().block<3, 1>(0, 3);
  EXPECT_LT((sweep->bounds().center() - ctCentre).norm(), 1.0);
  // The advanced settings open once and close again.
  QCheckBox* advanced = child<QCheckBox>(panel, "Advanced");
  advanced->setChecked(true);
  QPushButton* globalSearch = child<QPushButton>(window.get(), "Global Search");
  ASSERT_NE(globalSearch, nullptr) << "the feature-map registration's own settings";
  EXPECT_TRUE(globalSearch->isVisibleTo(window.get()));
  advanced->setChecked(false);
  globalSearch = child<QPushButton>(window.get(), "Global Search");
  EXPECT_TRUE(!globalSearch || !globalSearch->isVisibleTo(window.get()));

  const Eigen::Matrix4d placed = sweep->matrix(10);
  ASSERT_EQ(panel->runAlgorithm(), 0);
  // A local run moves the sweep within its reach of 10 mm and 10 degrees per parameter.
  double translation = 0.0, rotation = 0.0;
  Pose::distance(placed, sweep->matrix(10), translation, rotation, nullptr, true);
  EXPECT_LT(translation, 30.0);
  EXPECT_LT(rotation, 30.0);

  // What it hands out opens in the next features: compounding, and saving.
  const Eigen::Matrix4d registered = sweep->matrix(10);
  TrackedSharedImageSet* reopened = compoundSaveAndReopen(*sweep, *ct, settings.folder() + "/registered.vkf");
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(Velkaron::Test::matricesNear(reopened->matrix(10), registered, 1e-6));
}

}  // namespace DisaRegistrationWalkTestFile
}  // namespace Velkaron::Testing
