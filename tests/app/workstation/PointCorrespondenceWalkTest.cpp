#include "sdk/core/Math.h"
#include "sdk/core/Pose.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

namespace Velkaron::Testing {
namespace PointCorrespondenceWalkTestFile {

/// A user's way through the point correspondences in the workstation: the demo sweep and a CT
/// opened from files, the panel opened from the menu, four landmark pairs placed with the list's
/// buttons, "Register", a volume compounded from the registered sweep, and both saved.
class PointCorrespondenceWalkTest : public WorkstationWalkTest {
protected:
  QPushButton* button(QWidget* panel, const QString& text) const {
    for (QPushButton* candidate : panel->findChildren<QPushButton*>())
      if (candidate->text() == text)
        return candidate;
    return nullptr;
  }
  // A CT of 200 mm around the sweep's bounds, written as MetaImage.
  void writeCt(const TrackedSharedImageSet& sweep, const std::string& path) const {
    auto image = std::make_unique<TypedImage<float>>(50, 50, 50);
    image->setSpacing(Eigen::Vector3d::Constant(4.0), true);
    for (int z = 0; z < 50; ++z)
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
          image->at(x, y, z) = float(x + 2 * y + 3 * z);
    SharedImageSet ct;
    ct.add(std::make_shared<SharedImage>(std::move(image)));
    ct.setModality(Data::Modality::CT);
    const Eigen::Vector3d centre = sweep.bounds().center();
    ct.setMatrixToWorld(Velkaron::Test::translationMatrix(centre.x(), centre.y(), centre.z()), 0);
    MetaImageWriter(path).write(ct);
  }
  static PointsOnImage& landmarks(SharedImageSet& data) {
    return *dynamic_cast<PointsOnImage*>(data.components().get<PointsStorageComponent>()->get("SweepPointCorr"));
  }
};

TEST_F(PointCorrespondenceWalkTest, PlaceLandmarksRegisterCompoundAndSave) {
  const std::string sweepFile = settings.folder() + "/demo.vkf", ctFile = settings.folder() + "/ct.mha";
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" +
                                               sweepFile + "' 20");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(sweepFile), &error)) << error.toStdString();
  auto* sweep = window->data().getFirst<TrackedSharedImageSet>();
  ASSERT_NE(sweep, nullptr);
  writeCt(*sweep, ctFile);
  ASSERT_TRUE(window->openFile(QString::fromStdString(ctFile), &error)) << error.toStdString();
  SharedImageSet* ct = window->data().getImage(Data::Kind::Volume, Data::Modality::CT);
  ASSERT_NE(ct, nullptr);
  window->setSelectedData({sweep, ct});

  QAction* entry = menuEntry("Ultrasound", "Sweep to Volume Point Correspondences");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isEnabled());
  entry->trigger();
  Controller* panel = window->controller("US.SweepPointCorr");
  ASSERT_NE(panel, nullptr);

  // Four pairs: the CT's landmarks where the sweep's would be after `offset`. Each "Add" button
  // arms a placement; the point appears as a click in a view would put it.
  const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(4, -6, 3), Eigen::Vector3d(6, -3, 8));
  PointsOnImage& sweepLandmarks = landmarks(*sweep);
  PointsOnImage& ctLandmarks = landmarks(*ct);
  const double w = sweep->sizeX(), h = sweep->sizeY();
  for (const auto& [position, frame] : std::vector<std::pair<Eigen::Vector3d, int>>{
           {{-0.3 * w, -0.3 * h, 0}, 2}, {{0.3 * w, -0.1 * h, 0}, 6}, {{0, 0.3 * h, 0}, 12}, {{-0.2 * w, 0.2 * h, 0}, 17}}) {
    button(panel, "Add Sweep Point")->click();
    const size_t i = sweepLandmarks.addImagePoint(position, frame);
    button(panel, "Add Volume Point")->click();
    ctLandmarks.addWorldPoint(Math::transformPointAffine(offset, sweepLandmarks.worldPoint(i)), true);
  }
  EXPECT_EQ(panel->findChild<QTableWidget*>()->rowCount(), 4);
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("4 point correspondences, registration error"));

  const Eigen::Matrix4d before = sweep->matrix(10);
  button(panel, "Register")->click();
  EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->matrix(10), offset * before, 1e-6));
  for (size_t i = 0; i < 4; ++i)
    EXPECT_LT((sweepLandmarks.worldPoint(i) - ctLandmarks.worldPoint(i)).norm(), 1e-6);

  // What it hands out opens in the next features: compounding, and saving.
  const Eigen::Matrix4d registered = sweep->matrix(10);
  TrackedSharedImageSet* reopened = compoundSaveAndReopen(*sweep, *ct, settings.folder() + "/registered.vkf");
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(Velkaron::Test::matricesNear(reopened->matrix(10), registered, 1e-6));
  EXPECT_EQ(landmarks(*reopened).size(), 4u) << "the landmarks are saved with the sweep";
}

}  // namespace PointCorrespondenceWalkTestFile
}  // namespace Velkaron::Testing
