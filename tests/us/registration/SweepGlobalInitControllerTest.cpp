// The global initialisation panel, offscreen: which anatomy it offers, the exclusive choices,
// marked sweep points, and the probe deformation it creates, lends and forgets.

#include "us/registration/SweepGlobalInitController.h"

#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "tests/us/registration/SweepGlobalInitTestSupport.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/ProbeDeformationController.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

// Each test gets its own window, and the factories are registered under the fixture's address so
// that one call in TearDown takes them all out again. Data handed over through add() and
// algorithms opened through openPanel() belong to the window; the tests keep plain pointers, which
// are good only while the window holds the object.
class SweepGlobalInitPanel : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), this);
    window = std::make_unique<MainWindowBase>();
  }
  // The window goes first, while the factories it drew its panels from are still registered, and
  // the base class cleans up last. After the reset, algorithm and the pointers that add() returned
  // must not be used.
  void TearDown() override {
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  // Hands the item to the window and returns it under its own type, since addData() gives back a
  // more general pointer. The static_cast relies on addData() returning the very object it was
  // passed.
  template <typename T>
  T* add(std::unique_ptr<T> item) {
    return static_cast<T*>(window->addData(std::move(item)));
  }

  /// Opens the panel as the menu does.
  SweepGlobalInitController* openPanel(UltrasoundSweep* sweep, SharedImageSet* volume, SharedImageSet* third = nullptr) {
    auto made = std::make_unique<SweepGlobalInitAlgorithm>(*sweep, *volume, third);
    DataList data{sweep, volume};
    if (third)
      data.add(third);
    made->setFactoryInfo({"US.SweepGlobalInit", "Sweep Global Initialization", data});
    // Taken before the move, since made is empty afterwards. A further openPanel() in the same
    // test redirects algorithm to the newest one.
    algorithm = made.get();
    return dynamic_cast<SweepGlobalInitController*>(window->openAlgorithm(std::move(made)));
  }

  // Filters the algorithms that the window holds on the sweep by their type, so the count tells
  // whether a computation added a probe deformation or used the one already there. The list is
  // empty if there is none.
  std::vector<ProbeDeformationAlgorithm*> probeDeformationsOn(const Data* sweep) const {
    std::vector<ProbeDeformationAlgorithm*> found;
    for (Algorithm* a : window->algorithmsOn(sweep))
      if (auto* p = dynamic_cast<ProbeDeformationAlgorithm*>(a))
        found.push_back(p);
    return found;
  }

  std::unique_ptr<MainWindowBase> window;
  SweepGlobalInitAlgorithm* algorithm = nullptr;
};

/// The panel's controls, by their names in its form.
struct Form {
  // Qt searches the panel's whole widget tree for each object name and gives null for a name it
  // does not find, so a control renamed in the form shows up here as a null pointer, not as a
  // build error. The pointers belong to the panel: make a new Form for each panel that is opened.
  explicit Form(QWidget* panel)
      : groupBoxInit(panel->findChild<QGroupBox*>("groupBoxInit")),
        checkBoxUseSkinSurface(panel->findChild<QCheckBox*>("checkBoxUseSkinSurface")),
        checkBoxUsePredMap(panel->findChild<QCheckBox*>("checkBoxUsePredMap")),
        checkBoxUseOrientationEstimation(panel->findChild<QCheckBox*>("checkBoxUseOrientationEstimation")),
        checkBoxUseMlKeypoints(panel->findChild<QCheckBox*>("checkBoxUseMlKeypoints")),
        checkBoxUsMoving(panel->findChild<QCheckBox*>("checkBoxUsMoving")),
        pushButtonAddSweepPoints(panel->findChild<QPushButton*>("pushButtonAddSweepPoints")),
        pushButtonCompute(panel->findChild<QPushButton*>("pushButtonCompute")) {}
  QGroupBox* groupBoxInit;
  QCheckBox *checkBoxUseSkinSurface, *checkBoxUsePredMap, *checkBoxUseOrientationEstimation, *checkBoxUseMlKeypoints,
      *checkBoxUsMoving;
  QPushButton *pushButtonAddSweepPoints, *pushButtonCompute;
};

/// Whether the control would show with the panel (the panel itself is never shown offscreen).
bool shows(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }

// The same CT is opened first with a linear and later with a convex sweep, so the difference in
// the offered boxes comes from the sweep alone.
TEST_F(SweepGlobalInitPanel, OffersTheAnatomyThatFitsTheData) {
  auto* linear = add(Testing::linearSweep(40, 60, 3));
  auto* ct = add(Testing::volumeOfExtent(Eigen::Vector3d(300, 250, 200), DataModality::CT));
  auto* us = add(Testing::volumeOfExtent(Eigen::Vector3d(100, 100, 100), DataModality::Ultrasound));
  auto* convex = add(Testing::convexSweep(3));

  SweepGlobalInitController* panel = openPanel(linear, ct);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->title(), "Sweep Init 3D");
  Form form(panel);
  EXPECT_TRUE(shows(form.groupBoxInit));
  EXPECT_TRUE(shows(form.checkBoxUseSkinSurface));
  EXPECT_FALSE(shows(form.checkBoxUsePredMap));
  EXPECT_FALSE(shows(form.checkBoxUseOrientationEstimation));
  EXPECT_FALSE(shows(form.checkBoxUseMlKeypoints));
  EXPECT_FALSE(shows(form.pushButtonAddSweepPoints)) << "no anatomy input, no points";
  EXPECT_TRUE(form.checkBoxUsMoving->isChecked());
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());

  panel = openPanel(linear, us);
  EXPECT_FALSE(shows(Form(panel).groupBoxInit)) << "an ultrasound volume has no skin to use";

  panel = openPanel(convex, ct);
  EXPECT_TRUE(shows(Form(panel).checkBoxUsePredMap)) << "abdominal fusion";
  EXPECT_TRUE(shows(Form(panel).checkBoxUseOrientationEstimation));
  EXPECT_FALSE(shows(Form(panel).checkBoxUseMlKeypoints)) << "the keypoint plug-in is not installed";
  // Stays registered until the end of the test. The panel is opened once more because the earlier
  // one was made while no factory answered to the keypoint id.
  Testing::WithOutsidePlugins plugins;
  panel = openPanel(convex, ct);
  EXPECT_TRUE(shows(Form(panel).checkBoxUseMlKeypoints));
}

// The exclusion is tried in both directions: checking the keypoints clears the other boxes, and
// checking the orientation estimation clears the keypoints.
TEST_F(SweepGlobalInitPanel, KeypointsExcludeTheOtherChoices) {
  Testing::WithOutsidePlugins plugins;
  auto* convex = add(Testing::convexSweep(3));
  auto* ct = add(Testing::volumeOfExtent(Eigen::Vector3d(300, 250, 200), DataModality::CT));
  Form form(openPanel(convex, ct));
  form.checkBoxUseSkinSurface->setChecked(true);
  form.checkBoxUsePredMap->setChecked(true);
  form.checkBoxUseMlKeypoints->setChecked(true);
  EXPECT_FALSE(form.checkBoxUseSkinSurface->isChecked());
  EXPECT_FALSE(form.checkBoxUsePredMap->isChecked());
  EXPECT_FALSE(form.checkBoxUseOrientationEstimation->isChecked());
  form.checkBoxUseOrientationEstimation->setChecked(true);
  EXPECT_FALSE(form.checkBoxUseMlKeypoints->isChecked());
  form.checkBoxUseOrientationEstimation->setChecked(false);
  EXPECT_FALSE(form.checkBoxUseMlKeypoints->isChecked()) << "unchecking changes nothing else";
  EXPECT_FALSE(algorithm->useSliceOrientation.value()) << "the boxes reach the algorithm on Compute only";
}

TEST_F(SweepGlobalInitPanel, CountsTheMarkedSweepPointsAndReArmsOnlyWhileOpen) {
  auto* sweep = add(Testing::linearSweep(40, 60, 5));
  auto* ct = add(Testing::volumeOfExtent(Eigen::Vector3d(100, 100, 100), DataModality::CT));
  auto labels = std::make_unique<SharedImageSet>();
  auto image = std::make_unique<TypedImage<unsigned char>>(10, 10, 10);
  image->fill(1);
  labels->add(std::make_shared<SharedImage>(std::move(image)));
  labels->setModality(DataModality::Label);
  auto* anatomy = add(std::move(labels));
  // The third data item, a label map, makes the panel offer the points button, which a linear
  // sweep and a CT alone did not get in the first test.
  SweepGlobalInitController* panel = openPanel(sweep, ct, anatomy);
  ASSERT_NE(panel->pointsManipulator(), nullptr);
  EXPECT_TRUE(shows(Form(panel).pushButtonAddSweepPoints));

  Form(panel).pushButtonAddSweepPoints->setChecked(true);
  PointsOnImage& points = *algorithm->sweepPoints();
  for (int i = 0; i < 3; ++i)
    points.addImagePoint(Eigen::Vector3d(i, 0, 0), 2);
  // Adding a point leaves the re-arming in the event queue. It has to run before Compute is
  // clicked, as it would between two clicks of a user.
  QApplication::processEvents();
  Form(panel).pushButtonCompute->click();
  EXPECT_EQ(window->statusBar()->currentMessage(), "3 sweep points");

  // A point placed just before the panel closes: the pending re-arm finds no panel and does nothing.
  points.addImagePoint(Eigen::Vector3d(5, 0, 0), 2);
  // Closed before the events are processed, so the queued call runs after its panel is gone. The
  // reference points stays usable because the set belongs to the sweep, which the window still
  // holds.
  window->closeAlgorithm(algorithm);
  QApplication::processEvents();
  EXPECT_EQ(points.size(), 4u) << "the points stay on the sweep";
}

TEST_F(SweepGlobalInitPanel, TheSkinSurfaceCreatesOneProbeDeformationThatTheWindowAdopts) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  auto* sweep = add(std::move(pair.sweep));
  auto* ct = add(std::move(pair.volume));
  SweepGlobalInitController* panel = openPanel(sweep, ct);
  int penaltyChanges = 0;
  QObject::connect(panel, &SweepGlobalInitController::penaltyChanged, [&penaltyChanges] { ++penaltyChanges; });
  Form(panel).checkBoxUseSkinSurface->setChecked(true);
  Form(panel).pushButtonCompute->click();
  ASSERT_EQ(algorithm->status(), 0);
  EXPECT_EQ(penaltyChanges, 1);
  const auto adopted = probeDeformationsOn(sweep);
  ASSERT_EQ(adopted.size(), 1u) << "the window opened the probe deformation with its panel";
  EXPECT_NE(dynamic_cast<ProbeDeformationController*>(window->controllerOf(adopted[0])), nullptr);
  // The object opened in the window and the one the initialisation uses for its skin penalties
  // must be the same, otherwise settings changed in the probe panel would not reach the penalties.
  EXPECT_EQ(algorithm->probeDeformationAlgorithm(), adopted[0]);
  EXPECT_TRUE(algorithm->penaltyAvailable(SweepGlobalInitAlgorithm::SkinDistance));

  Form(panel).pushButtonCompute->click();
  EXPECT_EQ(probeDeformationsOn(sweep).size(), 1u) << "not created again while it is lent";

  // Closing the probe deformation (panel and algorithm) withdraws it from the skin penalties.
  window->closeAlgorithm(adopted[0]);
  // From here on adopted[0] must not be followed; the test only asks the initialisation whether it
  // has forgotten the pointer.
  EXPECT_EQ(algorithm->probeDeformationAlgorithm(), nullptr);
  EXPECT_FALSE(algorithm->penaltyAvailable(SweepGlobalInitAlgorithm::SkinDistance));
  EXPECT_EQ(algorithm->computeErrors().size(), 5u);
}

TEST_F(SweepGlobalInitPanel, AProbeDeformationPanelLendsItsAlgorithmToAnOpenInitialisation) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  auto* sweep = add(std::move(pair.sweep));
  auto* ct = add(std::move(pair.volume));
  openPanel(sweep, ct);
  // Lives on the stack and is not owned by the window, unlike the one that Compute creates in the
  // test above. It is declared before its panel, which is given a pointer to it and so has to be
  // destroyed first.
  ProbeDeformationAlgorithm probe(ct, sweep, nullptr);
  auto probePanel = std::make_unique<ProbeDeformationController>(&probe);
  // The window has to be set before init(), as it is the panel's way to the open initialisation;
  // nothing else in the test introduces the two to each other.
  probePanel->setMainWindowBase(window.get());
  probePanel->init();
  EXPECT_EQ(algorithm->probeDeformationAlgorithm(), &probe);

  // Its panel goes while the algorithm stays: the lending ends with the panel.
  probePanel.reset();
  EXPECT_EQ(algorithm->probeDeformationAlgorithm(), nullptr);

  // Lent again and then destroyed without any panel: forgotten all the same.
  {
    // Here the link is made by hand, so the end of the block tries the destruction of the
    // algorithm itself and not that of a panel.
    ProbeDeformationAlgorithm shortLived(ct, sweep, nullptr);
    algorithm->setProbeDeformationAlgorithm(&shortLived);
  }
  EXPECT_EQ(algorithm->probeDeformationAlgorithm(), nullptr);
}

/// The phantom as an abdominal CT: 130 x 110 x 90 voxels of 2 mm (260 x 220 x 180 mm).
std::unique_ptr<SharedImageSet> abdominalPhantom() {
  auto image = std::make_unique<TypedImage<float>>(130, 110, 90);
  // Set before the voxels are filled, because pixelToImage() below works with the spacing:
  // neighbouring voxels sample the phantom 2 mm apart.
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        image->at(x, y, z) = static_cast<float>(
            Velkaron::Testing::PhantomPair::value(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(DataModality::CT);
  volume->setName("abdominal phantom");
  return volume;
}

/// The panel's prediction-map computation as one uses it in the window (with the plug-in's
/// shaders for the compounding): a convex sweep 3 mm off its CT goes back, the maps are exported
/// into the data, and everything saves and loads again.
class SweepGlobalInitWalk : public SweepGlobalInitPanel {
protected:
  // Runs once for all tests of the class. It hides the base class's function of the same name and
  // therefore calls it, before it adds the shaders to the resources.
  static void SetUpTestSuite() {
    SweepGlobalInitPanel::SetUpTestSuite();
    shaders = new Repository_VelkaronUS;
    Resource::addRepository(shaders);
  }
  static void TearDownTestSuite() {
    delete shaders;
    shaders = nullptr;
  }
  static Repository_VelkaronUS* shaders;
  const USAlgorithmFactory plugin;  // saves and loads sweeps in this process
};
Repository_VelkaronUS* SweepGlobalInitWalk::shaders = nullptr;

TEST_F(SweepGlobalInitWalk, PredictionMapsPlaceTheSweepAndTheResultsSave) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(true, 21);
  // Taken before the sweep is displaced; it is the pose the search has to come back to.
  const Eigen::Matrix4d truth = pair.sweep->matrix(0);
  pair.sweep->setRegistration(Testing::translationMatrix(3, 0, 0) * pair.sweep->registration());
  auto* sweep = add(std::move(pair.sweep));
  auto* ct = add(abdominalPhantom());
  SweepGlobalInitController* panel = openPanel(sweep, ct);
  Form form(panel);
  ASSERT_TRUE(shows(form.checkBoxUsePredMap)) << "abdominal data offer the prediction maps";
  form.checkBoxUsePredMap->setChecked(true);
  // The phantom's ramps and blob fix a translation well but rotations only loosely.
  algorithm->usePredMapTranslationOnly.setValue(true);
  form.pushButtonCompute->click();
  ASSERT_EQ(algorithm->status(), 0);
  // The sweep starts 3 mm away, so a run that moves nothing fails the limit of 2 mm. Only the
  // translation column is compared.
  EXPECT_LT((sweep->matrix(0).block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm(), 2.0) << sweep->matrix(0);

  panel->findChild<QPushButton*>("pushButtonExport")->click();
  ASSERT_EQ(window->data().size(), 4u) << "sweep, CT and the two maps";
  const std::string file = (std::filesystem::temp_directory_path() / "global_init_walk.vkf").string();
  VelkaronFile(file).save(window->data());
  OwningDataList loaded = VelkaronFile(file).load();
  // Removed as soon as it is loaded, so a failed check below leaves no file behind.
  std::filesystem::remove(file);
  ASSERT_EQ(loaded.size(), 4u);
  auto* saved = dynamic_cast<UltrasoundSweep*>(loaded[0]);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(Velkaron::Test::matricesNear(saved->matrix(0), sweep->matrix(0), 1e-6));
}

}  // namespace
}  // namespace Velkaron::US
