/*
 * Drives the simulation panel through a main window, once on a volume with a recorded sweep and
 * once on a volume alone. The fixture registers shaders and factories, then builds the window and
 * adds the volume; a test selects its data, opens the panel by algorithm name and acts on its
 * widgets. Results are read from the panel's shown image, the algorithm behind it and the window's
 * data list. Tear-down runs in the opposite order, so the window goes before the factories and
 * shaders it was built on.
 */
#include "tests/support/TestHelpers.h"
#include "us/simulation/UltrasoundSimulationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// A bright rod along z inside two flat layers, the same in every z slice. The rod is tested first
// and wins over the layers: voxel (15, 9) gives 0 + 36 < 40 and gets 0.9 although y < 10, while
// (0, 9) gets 0.2 and (0, 10) gets 0.5.
std::unique_ptr<SharedImageSet> panelVolume() {
  auto image = std::make_unique<TypedImage<float>>(30, 30, 30);
  for (int z = 0; z < 30; ++z)
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x)
        image->at(x, y, z) = (x - 15) * (x - 15) + (y - 15) * (y - 15) < 40 ? 0.9f : (y < 10 ? 0.2f : 0.5f);
  image->setSpacing(Eigen::Vector3d::Constant(2), true);
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::CT);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

// Each image and its pose share the timestamp i * 10, which ties the tracking to the frames. Frame
// i lies at z = -5 + i, so four frames run from -5 to -2. The focus is frame 1, so at least two
// frames are needed.
std::unique_ptr<UltrasoundSweep> panelSweep(int frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(40, 30);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(i * 10.0, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = -5 + i;
    tracking->add(pose, i * 10.0);
  }
  sweep->addTracking(std::move(tracking));
  Selection all = Selection::fromAll(frames);
  all.setFocus(1);
  sweep->setSelection(all);
  return sweep;
}

class UltrasoundSimulationPanel : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    GL::ContextManager& manager = GL::ContextManager::get();
    // A skip leaves window null, and googletest still runs TearDown afterwards, where resetting a
    // null pointer does nothing.
    if (!manager.isAvailable() || !manager.ensureLocalContext())
      VELKARON_SKIP_WITHOUT_DEVICE() << "no OpenGL context";
    Resource::addRepository(&shaders);
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    window = std::make_unique<MainWindowBase>();
    volume = window->addData(panelVolume());
  }
  void TearDown() override {
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    Resource::removeRepository(&shaders);
    Velkaron::Testing::GuiTest::TearDown();
  }
  // openAlgorithm takes only a name, so the input has to be selected first. A failed lookup or a
  // controller of another type gives null, which becomes an exception here, so callers can use the
  // reference unchecked.
  UltrasoundSimulationController& open(const DataList& data) {
    window->setSelectedData(data);
    auto* panel = dynamic_cast<UltrasoundSimulationController*>(window->openAlgorithm("US.UltrasoundSimulation"));
    if (!panel)
      throw std::runtime_error("no simulation panel");
    return *panel;
  }
  int countSweeps() const {
    int n = 0;
    for (Data* d : window->data())
      n += dynamic_cast<UltrasoundSweep*>(d) != nullptr;
    return n;
  }

  Repository_VelkaronUS shaders;
  std::unique_ptr<MainWindowBase> window;
  Data* volume = nullptr;
  Dialogs::ScopedResponder quiet{[](const Dialogs::Request&) { return std::nullopt; }};
};

TEST_F(UltrasoundSimulationPanel, SlidersResimulateTheFocusFrameAndSimulateSweepAddsASweep) {
  Data* sweep = window->addData(panelSweep(4));
  UltrasoundSimulationController& panel = open({volume, sweep});
  auto* algorithm = static_cast<UltrasoundSimulation*>(panel.algorithm());
  ASSERT_NE(panel.simulationView(), nullptr);
  ASSERT_EQ(panel.shownImage().size(), 1) << "the panel simulates at once";
  EXPECT_EQ(panel.sweepDefinitionPanel(), nullptr) << "a recorded sweep needs no spline panel";
  auto* attenuation = panel.findChild<QSlider*>("slider_attenuation");
  auto* value = panel.findChild<QLabel*>("value_attenuation");
  ASSERT_NE(attenuation, nullptr);
  EXPECT_EQ(attenuation->value(), 10);
  EXPECT_EQ(attenuation->pageStep(), 5);
  EXPECT_EQ(value->text(), "10");
  // The panel's own view shows the simulated frame alone, whatever the display shows.
  window->display()->setData({volume, sweep});
  EXPECT_EQ(panel.simulationView()->imageSet(), &panel.shownImage());
  EXPECT_EQ(panel.simulationView()->visibleData().size(), 1u);
  // A copy of the pixels is needed because moving the slider simulates again and changes what the
  // panel shows.
  const std::unique_ptr<MemImage> before = panel.shownImage().get(0)->mem()->clone();
  // The slider counts in hundredths: 90 reaches the algorithm as 0.9.
  panel.findChild<QSlider*>("slider_gain")->setValue(90);
  float a = 0, gain = 0, strength = 0, size = 0;
  algorithm->parameters(a, gain, strength, size);
  EXPECT_FLOAT_EQ(gain, 0.9f);
  EXPECT_FLOAT_EQ(algorithm->simulation().bloodSuppression, 0.8f);
  EXPECT_EQ(algorithm->simulation().gradientHalfKernelSize, 4);
  const MemImage& after = *panel.shownImage().get(0)->mem();
  // Signed differences are summed over the frame, so single pixels may get darker as long as the
  // total rises. Both images are read with the new one's size, which relies on the gain leaving
  // the size alone.
  double brighter = 0;
  for (int y = 0; y < after.height(); ++y)
    for (int x = 0; x < after.width(); ++x)
      brighter += after.valueAsDouble(x, y) - before->valueAsDouble(x, y);
  EXPECT_GT(brighter, 0) << "more gain, brighter image";

  const int sweepsBefore = countSweeps();
  QPushButton* simulate = panel.findChild<QPushButton*>("pushButtonSweep");
  ASSERT_EQ(simulate->text(), "Simulate Sweep");
  simulate->click();
  EXPECT_EQ(countSweeps(), sweepsBefore + 1);
  // Simulating must leave the input sweep's focus where panelSweep put it.
  EXPECT_EQ(static_cast<UltrasoundSweep*>(sweep)->focus(), 1);
}

TEST_F(UltrasoundSimulationPanel, AVolumeAloneEmbedsTheSweepDefinitionAndFollowsTheView) {
  window->display()->addViewGroup();  // the MPR views the simulated frame follows
  UltrasoundSimulationController& panel = open({volume});
  ASSERT_NE(panel.sweepDefinitionPanel(), nullptr);
  EXPECT_NE(dynamic_cast<SyntheticUltrasoundSweepController*>(panel.sweepDefinitionPanel()), nullptr);
  ASSERT_EQ(panel.shownImage().size(), 1);
  EXPECT_EQ(panel.shownImage().get(0)->width(), 480);
  // Without splines "Simulate Sweep" logs the reason and adds nothing.
  const int sweepsBefore = countSweeps();
  Log::Capture capture;
  panel.findChild<QPushButton*>("pushButtonSweep")->click();
  EXPECT_EQ(countSweeps(), sweepsBefore);
  EXPECT_TRUE(capture.contains("Splines are not defined correctly."));
  // Moving the first slice view re-simulates its plane.
  ImageView2D* view = window->display()->viewSlice(0);
  ASSERT_NE(view, nullptr);
  auto* algorithm = static_cast<UltrasoundSimulation*>(panel.algorithm());
  panel.onViewUpdate();
  EXPECT_FALSE(algorithm->sliceChanged());
  Eigen::Matrix4d pose = view->slice().slice().pose();
  // Column 3 holds the translation, so the plane moves by 4 along z and keeps its rotation. No
  // onViewUpdate call follows: setMatrix itself has to set off the simulation, and the new frame
  // must carry this pose.
  pose(2, 3) += 4;
  view->slice().setMatrix(pose);
  EXPECT_FALSE(algorithm->sliceChanged()) << "the view's change was simulated at once";
  EXPECT_TRUE(panel.shownImage().get(0)->matrix().isApprox(pose));
}

}  // namespace
}  // namespace Velkaron::US
