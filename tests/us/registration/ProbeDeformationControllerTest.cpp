// The probe deformation panel, offscreen.

#include "us/registration/ProbeDeformationController.h"

#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/ProbeDeformationAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QStatusBar>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// The segmentation is registered before anything else because the algorithm gets no label map, so
// enabling the deformation has to compute the skin itself.
class ProbeDeformationPanel : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), this);
    pair = Testing::makePhantomPair();
    algorithm = std::make_unique<ProbeDeformationAlgorithm>(pair.volume.get(), pair.sweep.get(), nullptr);
    window = std::make_unique<MainWindowBase>();
    panel = std::make_unique<ProbeDeformationController>(algorithm.get());
    panel->setMainWindowBase(window.get());
    panel->init();
  }
  // Takes things down against the order of construction: the panel was given raw pointers to the
  // window and the algorithm, and the algorithm raw pointers into `pair`, which as a member
  // outlives this method.
  void TearDown() override {
    panel.reset();
    window.reset();
    algorithm.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }
  // Gives null while no deformation is set, so the tests assert on it before use.
  GlProbeDeformation* deformation() const { return dynamic_cast<GlProbeDeformation*>(algorithm->deformation()); }

  Velkaron::Testing::PhantomPair pair;
  std::unique_ptr<ProbeDeformationAlgorithm> algorithm;
  std::unique_ptr<MainWindowBase> window;
  std::unique_ptr<ProbeDeformationController> panel;
};

TEST_F(ProbeDeformationPanel, EnablingDeformsTheVolumeAndSlidersDriveIt) {
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
  // The mode is chosen while the deformation is still off, so enabling has to take it over from
  // the box.
  panel->modeBox()->setCurrentIndex(1);
  panel->enableBox()->setChecked(true);
  ASSERT_NE(deformation(), nullptr);
  EXPECT_EQ(deformation()->mode(), 1);
  EXPECT_NE(deformation()->distanceVolume(), nullptr);
  // The sliders count in percent: 30 becomes an amplitude of 0.3 and -10 a non-linearity of -0.1.
  panel->sliders()[0]->setValue(30);
  panel->sliders()[1]->setValue(-10);
  EXPECT_DOUBLE_EQ(deformation()->radialAmplitude(), 0.3);
  EXPECT_DOUBLE_EQ(deformation()->nonLinearity(), -0.1);
  // The volume now reads its image elsewhere below the probe.
  const Eigen::Vector3d below(0, -40, 0);
  EXPECT_GT((deformation()->displacePoint(below) - below).norm(), 1.0);
  // A mode change keeps the same deformation.
  GlProbeDeformation* before = deformation();
  panel->modeBox()->setCurrentIndex(0);
  EXPECT_EQ(deformation(), before);
  EXPECT_EQ(deformation()->mode(), 0);
  EXPECT_DOUBLE_EQ(deformation()->radialAmplitude(), 0.3);
  // The probe rests on the skin: its linear face lies 5 mm from the reference, looking straight in.
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
            "Skin distance off its 5 mm reference: 5.00 mm at most; Y angle to the skin normal: 0.00 degrees on average");
  panel->enableBox()->setChecked(false);
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
}

TEST_F(ProbeDeformationPanel, OutsideChangesMoveTheSlidersAndTheEnableBox) {
  panel->enableBox()->setChecked(true);
  ASSERT_NE(deformation(), nullptr);
  struct Case {
    double nonLinearity;
    int shown;
  };
  // The two setters differ in unit: setParameters takes percent, so -0.2 is passed as -20, while
  // setDeformationParameters takes fractions. The second case is a tie, 0.125 being 12.5 percent,
  // and must show as 13.
  for (const Case& c : {Case{-0.2, -20}, Case{0.125, 13}}) {
    if (c.nonLinearity < 0)
      deformation()->setParameters({40, 100 * c.nonLinearity});
    else
      deformation()->setDeformationParameters(0.4, c.nonLinearity);
    EXPECT_EQ(panel->sliders()[1]->value(), c.shown);
    EXPECT_EQ(panel->valueLabels()[1]->text(), QString::number(c.shown));
    EXPECT_EQ(panel->sliders()[0]->value(), 40);
  }
  // Removed and put back elsewhere: "Enable" follows silently.
  auto kept = pair.volume->deformation(-1);
  // `kept` still holds the deformation, so taking it off the volume does not destroy it and the
  // same object can be put back.
  pair.volume->setDeformation(nullptr, -1);
  EXPECT_FALSE(panel->enableBox()->isChecked());
  pair.volume->setDeformation(kept, -1);
  EXPECT_TRUE(panel->enableBox()->isChecked());
  // Checking the box from outside must not install a new deformation in place of the one put back.
  EXPECT_EQ(pair.volume->deformation(-1), kept);
}

}  // namespace
}  // namespace Velkaron::US
