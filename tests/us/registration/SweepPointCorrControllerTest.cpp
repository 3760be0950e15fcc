// The point correspondences panel, offscreen.

#include "us/registration/SweepPointCorrController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/Manipulator.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointCorrespondencesWidget.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "us/registration/SweepPointCorrAlgorithm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace SweepPointCorrControllerTestFile {

// Drives the point correspondences panel offscreen, from landmarks to a moved image. The fixture
// builds one phantom pair and a main window, and open() puts a fresh algorithm and controller on
// top of them. Landmarks enter as point annotations imported on opening, through the algorithm's
// point sets, or through the list's creation mode. Results are then read back from the image
// matrices, the status bar, the report label and the table. Since the algorithm works on the
// fixture's own sweep and volume, landmarks and poses outlive a reopened panel within one test.
std::unique_ptr<InteractiveObject> pointAnnotation(const Eigen::Vector3d& position) {
  auto* point = new GlPoint;
  point->setPoints({position});
  return std::make_unique<InteractiveObject>(point, nullptr, true);
}

class SweepPointCorrPanel : public Velkaron::Testing::GuiTest {
protected:
  // Can be called again in one test. The old panel goes first because it holds a raw pointer to
  // the algorithm, which the next assignment destroys. The new algorithm gets the same sweep and
  // volume, so only the objects around the data are replaced.
  void open() {
    panel.reset();
    algorithm = std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, "");
    panel = std::make_unique<SweepPointCorrController>(algorithm.get());
    panel->setMainWindowBase(window.get());
    panel->init();
  }
  // Takes things down in reverse order of dependence: the panel points to both the algorithm and
  // the window, so it must go before either. All widgets are gone before the base class cleans up.
  void TearDown() override {
    panel.reset();
    algorithm.reset();
    window.reset();
    GuiTest::TearDown();
  }
  // Adds selected pairs: sweep points on frames, volume points `shift` away from them.
  void addPairs(const std::vector<Eigen::Vector3d>& positions, const Eigen::Vector3d& shift) {
    // Pair i sits on frame 2 + i, so three pairs use frames 2, 3 and 4. The volume point is
    // derived from the sweep point's world position, not its image position. The exact
    // registration is therefore a pure translation by `shift`, whatever pose the frames have.
    for (size_t i = 0; i < positions.size(); ++i) {
      PointsOnImage& us = algorithm->sweepPoints();
      const size_t k = us.addImagePoint(positions[i], int(2 + i));
      us.setSelected(k, true);
      PointsOnImage& volume = algorithm->volumePoints();
      volume.setSelected(volume.addWorldPoint(us.worldPoint(k) + shift, true), true);
    }
  }
  QString status() const { return window->statusBar()->currentMessage(); }

  // Declared first and so destroyed last: the algorithm is constructed from references into this
  // pair.
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair();
  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  std::unique_ptr<SweepPointCorrAlgorithm> algorithm;
  std::unique_ptr<SweepPointCorrController> panel;
};

TEST_F(SweepPointCorrPanel, PointAnnotationsBecomeLandmarksOnce) {
  AnnotationModel& model = window->annotationModel();
  model.add(pointAnnotation(Eigen::Vector3d(1, 2, 0)), pair.sweep.get(), 3);
  model.add(pointAnnotation(Eigen::Vector3d(-4, 6, 0)), pair.sweep.get(), 7);
  model.add(pointAnnotation(Eigen::Vector3d(10, 0, 0)), pair.volume.get());
  model.add(pointAnnotation(Eigen::Vector3d(20, 0, 0)), pair.volume.get());
  open();
  ASSERT_EQ(algorithm->sweepPoints().size(), 2u);
  EXPECT_EQ(algorithm->sweepPoints().imagePoint(1).frame, 7);
  EXPECT_TRUE(algorithm->sweepPoints().imagePoint(0).position.isApprox(Eigen::Vector3d(1, 2, 0)));
  ASSERT_EQ(algorithm->volumePoints().size(), 2u);
  EXPECT_EQ(algorithm->correspondences().numSelected(), 2u);
  EXPECT_EQ(algorithm->correspondences().name(1), "Correspondence 2");
  EXPECT_TRUE(model.getAnnotations(pair.sweep.get()).empty()) << "imported annotations are removed";
  EXPECT_TRUE(model.getAnnotations(pair.volume.get()).empty());
  EXPECT_EQ(panel->correspondenceList().table()->rowCount(), 2);

  // A new annotation after the import tells the two cases apart: it must stay in the model, while
  // the two existing landmarks are found again by the new algorithm.
  model.add(pointAnnotation(Eigen::Vector3d(0, 0, 0)), pair.sweep.get(), 1);
  open();
  EXPECT_EQ(algorithm->sweepPoints().size(), 2u) << "no second import once landmarks exist";
  EXPECT_EQ(model.getAnnotations(pair.sweep.get()).size(), 1u);
}

TEST_F(SweepPointCorrPanel, RegisterWithoutPairsPlacesTheSweepAtTheVolumeCentre) {
  open();
  EXPECT_TRUE(status().isEmpty());
  // Attached after open(), so signals sent while the panel is set up don't count.
  QSignalSpy penalty(panel.get(), &SweepPointCorrController::penaltyChanged);
  panel->findChild<QPushButton*>("pushButtonCompute")->click();
  const Eigen::Vector3d centre = RegistrationInitAlgorithm::centerOfMass(*pair.volume->get(-1));
  EXPECT_TRUE(Velkaron::Test::matricesNear(pair.sweep->matrix(),
                                           Velkaron::Test::translationMatrix(centre.x(), centre.y(), centre.z())));
  EXPECT_GE(penalty.count(), 1);
}

TEST_F(SweepPointCorrPanel, RegisterMovesTheVolumeWhenTheUltrasoundStays) {
  open();
  // The volume points lie at sweep + (3, -2, 5). With the sweep held still, the volume has to move
  // by the opposite, (-3, 2, -5).
  addPairs({{-10, -20, 0}, {12, -5, 0}, {0, 15, 0}}, Eigen::Vector3d(3, -2, 5));
  const Eigen::Matrix4d sweepPose = pair.sweep->matrix(0);
  panel->findChild<QCheckBox*>("checkBoxUsMoving")->setChecked(false);
  panel->findChild<QPushButton*>("pushButtonCompute")->click();
  EXPECT_FALSE(algorithm->usIsMoving);
  EXPECT_TRUE(Velkaron::Test::matricesNear(pair.sweep->matrix(0), sweepPose, 1e-9));
  EXPECT_TRUE(Velkaron::Test::matricesNear(pair.volume->matrix(0), Velkaron::Test::translationMatrix(-3, 2, -5), 1e-9));
  const QString prefix = "3 point correspondences, registration error ";
  ASSERT_TRUE(status().startsWith(prefix)) << status().toStdString();
  // Takes the text between the prefix and the next space, which leaves the number without its
  // unit.
  EXPECT_LT(status().mid(prefix.size()).section(' ', 0, 0).toDouble(), 1e-6) << "the pairs lie on each other now";
}

// After "Register" the panel shows what the registration logged, the lines the command line
// prints: how far the sweep moved and the landmark distance before and after.
TEST_F(SweepPointCorrPanel, RegisterShowsWhatTheRegistrationReported) {
  open();
  auto* report = panel->findChild<QLabel*>("registrationReport");
  ASSERT_NE(report, nullptr);
  // isHidden() asks for the label's own hidden flag, so the check works although the window is
  // never shown here.
  EXPECT_TRUE(report->isHidden());
  addPairs({{-10, -20, 0}, {12, -5, 0}, {0, 15, 0}}, Eigen::Vector3d(3, -2, 5));
  // Must exist before the click, or the registration's message would not be captured.
  Log::Capture log;
  panel->findChild<QPushButton*>("pushButtonCompute")->click();
  const std::string shown = report->text().replace(QChar::Nbsp, ' ').toStdString();  // rows kept unbroken
  EXPECT_FALSE(report->isHidden());
  EXPECT_EQ(log.count(Log::Info, nullptr, shown), 1u) << shown;
  // rfind() with position 0 is a prefix test. The shift (3, -2, 5) has length sqrt(9 + 4 + 25) =
  // 6.1644, which is both the distance moved and the RMS before; the value after the arrow is left
  // open.
  EXPECT_EQ(shown.rfind("Point correspondence registration result (the sweep moved): moved 6.16 mm (3.00, -2.00, "
                        "5.00) and 0.00 degrees; RMS landmark distance (mm) 6.1644 -> ",
                        0),
            0u)
      << shown;
}

TEST_F(SweepPointCorrPanel, TheStatusDescribesThePairs) {
  open();
  QSignalSpy penalty(panel.get(), &SweepPointCorrController::penaltyChanged);
  // Two pairs lying on each other: the registration error is 0 and no residual is compared with it.
  addPairs({{0, 0, 0}, {10, 0, 0}}, Eigen::Vector3d::Zero());
  EXPECT_EQ(status(), "2 point correspondences, registration error 0 mm");
  EXPECT_GE(penalty.count(), 1);
  // A third sweep point without partner.
  algorithm->sweepPoints().setSelected(algorithm->sweepPoints().addImagePoint(Eigen::Vector3d(0, 20, 0), 6), true);
  EXPECT_EQ(status(), "3 sweep points, 2 volume points, registration error 0 mm");
  // Completes the third pair, so the wording returns from separate counts to correspondences.
  algorithm->volumePoints().setSelected(algorithm->volumePoints().addWorldPoint(Eigen::Vector3d(300, 0, 0), true), true);
  // Far apart: no registration error is shown, the residual is; three pairs give the line score.
  EXPECT_TRUE(status().startsWith("3 point correspondences, residual error ")) << status().toStdString();
  EXPECT_TRUE(status().contains(", not on line ")) << status().toStdString();
  // Removed from the highest index down, so the remaining indices stay valid.
  algorithm->correspondences().remove(2);
  algorithm->correspondences().remove(1);
  algorithm->correspondences().remove(0);
  EXPECT_TRUE(status().isEmpty()) << "a message of this panel is cleared";
}

TEST_F(SweepPointCorrPanel, TheListSelectsAndNamesPlacedPairs) {
  open();
  PointCorrespondencesWidget& list = panel->correspondenceList();
  EXPECT_EQ(list.addButton(0)->text(), "Add Sweep Point");
  // Side 0 is the sweep and side 1 the volume. Unlike addPairs(), nothing here selects or names
  // the points, so the selection and name checked below must come from the panel.
  list.startPointCreation(0);
  algorithm->sweepPoints().addImagePoint(Eigen::Vector3d(0, 0, 0), 4);  // as the click does
  list.startPointCreation(1);
  algorithm->volumePoints().addWorldPoint(Eigen::Vector3d(1, 1, 1), true);
  ASSERT_EQ(algorithm->correspondences().size(), 1u);
  EXPECT_TRUE(algorithm->correspondences().isSelected(0));
  EXPECT_EQ(algorithm->correspondences().name(0), "Correspondence 1");
  QTableWidgetItem* use = list.table()->item(0, PointCorrespondencesWidget::UseColumn);
  use->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(algorithm->correspondences().isSelected(0));
  // The remove button is clicked with the pair's row made current first.
  list.table()->setCurrentCell(0, PointCorrespondencesWidget::NameColumn);
  list.removeButton()->click();
  EXPECT_EQ(algorithm->correspondences().size(), 0u);
}

}  // namespace SweepPointCorrControllerTestFile
}  // namespace Velkaron::US
