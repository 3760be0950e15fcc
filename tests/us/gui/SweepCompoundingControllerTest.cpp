// The compounding panel: its controls reach the algorithm, Compute publishes the volume, and a
// failed compute leaves everything as it was.
#include "tests/support/gui/GuiTest.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/SweepCompoundingController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

/// Widgets, a GL context and the plug-in's shaders.
class SweepCompoundingControllerTest : public PluginShadersTest {
protected:
  // This static function hides the one in the base class, so it has to call it itself. The
  // application comes first because Qt allows no widget before a QApplication exists.
  static void SetUpTestSuite() {
    Velkaron::Testing::ensureQApplication();
    PluginShadersTest::SetUpTestSuite();
  }
};

// Each call builds a new sweep of 21 poses, so a test can change the selection without touching
// the sweep of another.
std::unique_ptr<UltrasoundSweep> panelTestSweep() {
  const FrameLayout layout;
  return makePhantomSweep(layout, fannedPoses(layout, 21, 15.0), rampPhantom);
}

// Finds a child by object name and widget type together, so a control that was renamed or replaced
// by another type ends the test with its name in the message instead of a null dereference.
template <typename W>
W* panelControl(QWidget& panel, const char* name) {
  W* widget = panel.findChild<W*>(name);
  if (!widget)
    throw std::runtime_error(std::string("no control ") + name);
  return widget;
}

// One row of the table: `change` works on the initialised panel as a user would, and `check` looks
// at the algorithm after onCompute() has pushed the controls to it.
struct PanelSettingCase {
  std::string name;
  std::function<void(QWidget&)> change;
  std::function<void(const GlSweepCompounding&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
// failing row would be printed as raw bytes.
void PrintTo(const PanelSettingCase& c, std::ostream* out) { *out << c.name; }

class CompoundingPanelSetting : public SweepCompoundingControllerTest,
                                              public ::testing::WithParamInterface<PanelSettingCase> {};

// The settings are pushed before the run; a sweep with one selected frame makes the run fail
// at once, so every row costs no compounding.
TEST_P(CompoundingPanelSetting, Reaches) {
  auto sweep = panelTestSweep();
  sweep->setSelection(Selection({0}, 0));
  GlSweepCompounding algorithm(*sweep);
  SweepCompoundingController panel(&algorithm);
  panel.init();
  GetParam().change(panel);
  // Has to be alive during onCompute(): the run fails on purpose and raises a warning, which the
  // responder takes in place of a user.
  Dialogs::ScopedResponder quiet(nullptr);
  Log::Capture log;
  panel.onCompute();
  GetParam().check(algorithm);
}

// Rows with an empty `change` check the defaults. The position in the method box is not the mode
// number: positions 0, 1 and 2 give modes 0, 1 and 8. Row names become test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CompoundingPanelSetting,
    ::testing::Values(
        PanelSettingCase{"MethodGpu", [](QWidget&) {},
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.mode.value(), 0); }},
        PanelSettingCase{"MethodGpuNearest",
                         [](QWidget& p) { panelControl<QComboBox>(p, "comboBoxMethod")->setCurrentIndex(1); },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.mode.value(), 1); }},
        PanelSettingCase{"MethodGpuBackward",
                         [](QWidget& p) { panelControl<QComboBox>(p, "comboBoxMethod")->setCurrentIndex(2); },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.mode.value(), 8); }},
        PanelSettingCase{"AutomaticSpacing",
                         [](QWidget& p) { panelControl<QDoubleSpinBox>(p, "doubleSpinBoxSpacing")->setValue(0.4); },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.spacing.value(), 0.0); }},
        PanelSettingCase{"GivenSpacing",
                         [](QWidget& p) {
                           // The automatic box has to be cleared for the number to count. The row
                           // above enters the same 0.4 with the box still checked and expects 0.0,
                           // the value that stands for automatic spacing.
                           panelControl<QCheckBox>(p, "checkBoxSpacingAuto")->setChecked(false);
                           panelControl<QDoubleSpinBox>(p, "doubleSpinBoxSpacing")->setValue(0.4);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_DOUBLE_EQ(a.spacing.value(), 0.4); }},
        PanelSettingCase{"BoundingBoxDefaultHeuristic", [](QWidget&) {},
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.boundingBoxMode.value(), 2); }},
        PanelSettingCase{"BoundingBoxMinimalFit",
                         [](QWidget& p) { panelControl<QComboBox>(p, "comboBoxBoundingBox")->setCurrentIndex(3); },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.boundingBoxMode.value(), 3); }},
        PanelSettingCase{"ThicknessForBackward",
                         [](QWidget& p) {
                           // A thickness reaches the algorithm only when the backward method is
                           // chosen and the automatic box is cleared; the next two rows leave out
                           // one of these conditions each and expect 0.0.
                           panelControl<QComboBox>(p, "comboBoxMethod")->setCurrentIndex(2);
                           panelControl<QCheckBox>(p, "checkBoxFrameThicknessAuto")->setChecked(false);
                           panelControl<QDoubleSpinBox>(p, "doubleSpinBoxFrameThickness")->setValue(3.5);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_DOUBLE_EQ(a.frameThickness(), 3.5); }},
        PanelSettingCase{"AutomaticThicknessForBackward",
                         [](QWidget& p) {
                           // The automatic box keeps its checked state here, so the 3.5 entered
                           // below must not be sent.
                           panelControl<QComboBox>(p, "comboBoxMethod")->setCurrentIndex(2);
                           panelControl<QDoubleSpinBox>(p, "doubleSpinBoxFrameThickness")->setValue(3.5);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.frameThickness(), 0.0); }},
        PanelSettingCase{"NoThicknessForOtherMethods",
                         [](QWidget& p) {
                           // The method stays at position 0, which takes no frame thickness, so
                           // even a number given by hand is dropped.
                           panelControl<QCheckBox>(p, "checkBoxFrameThicknessAuto")->setChecked(false);
                           panelControl<QDoubleSpinBox>(p, "doubleSpinBoxFrameThickness")->setValue(3.5);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.frameThickness(), 0.0); }},
        PanelSettingCase{"BackgroundIntensity",
                         [](QWidget& p) {
                           panelControl<QDoubleSpinBox>(p, "doubleSpinBoxBackgroundIntensity")->setValue(0.3);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_DOUBLE_EQ(a.backgroundIntensity.value(), 0.3); }},
        PanelSettingCase{"BlurEnabledAtZeroStaysUnset",
                         [](QWidget& p) {
                           // The number is brought to zero before the box is checked, so the row
                           // sees enabling alone: a blur of zero counts as no blur, and the
                           // optional stays empty instead of holding 0.0.
                           panelControl<QDoubleSpinBox>(p, "blendingSpinBox")->setValue(0.0);
                           panelControl<QCheckBox>(p, "blendingEnabledCheck")->setChecked(true);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_FALSE(a.maximumBlendingDistance.has_value()); }},
        PanelSettingCase{"BlurAboveZeroIsSet",
                         [](QWidget& p) {
                           panelControl<QDoubleSpinBox>(p, "blendingSpinBox")->setValue(0.0);
                           panelControl<QCheckBox>(p, "blendingEnabledCheck")->setChecked(true);
                           // Raised only after enabling at zero, so it is this change of the
                           // number, not the check box, that has to fill the optional with 2.5.
                           panelControl<QDoubleSpinBox>(p, "blendingSpinBox")->setValue(2.5);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_EQ(a.maximumBlendingDistance, 2.5); }},
        PanelSettingCase{"BlurDisabledAgainIsUnset",
                         [](QWidget& p) {
                           // Goes through on and off again, so that a distance set by the first
                           // step would be caught if the second failed to clear it.
                           panelControl<QCheckBox>(p, "blendingEnabledCheck")->setChecked(true);
                           panelControl<QCheckBox>(p, "blendingEnabledCheck")->setChecked(false);
                         },
                         [](const GlSweepCompounding& a) { EXPECT_FALSE(a.maximumBlendingDistance.has_value()); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(SweepCompoundingControllerTest, OpeningClearsAConfiguredBlurAndFollowsTheMethod) {
  auto sweep = panelTestSweep();
  GlSweepCompounding algorithm(*sweep);
  // Set before the panel exists: init() has to drop it, because the panel opens with blur switched
  // off and the algorithm must agree with what is shown.
  algorithm.maximumBlendingDistance = 5.0;
  SweepCompoundingController panel(&algorithm);
  panel.init();
  EXPECT_FALSE(algorithm.maximumBlendingDistance.has_value());
  EXPECT_FALSE(panelControl<QDoubleSpinBox>(panel, "blendingSpinBox")->isEnabled());
  EXPECT_FALSE(panelControl<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->isEnabled());
  // The panel's own fields show their numbers unpadded, the unit one blank apart.
  EXPECT_EQ(panelControl<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->text(), "1 mm");
  EXPECT_EQ(panelControl<QDoubleSpinBox>(panel, "doubleSpinBoxFrameThickness")->text(), "2 mm");
  EXPECT_EQ(panelControl<QDoubleSpinBox>(panel, "doubleSpinBoxBackgroundIntensity")->text(), "0");

  QWidget* thickness = panelControl<QWidget>(panel, "widgetFrameThickness");
  QWidget* background = panelControl<QWidget>(panel, "widgetBackgroundIntensity");
  auto* method = panelControl<QComboBox>(panel, "comboBoxMethod");
  // The first 0 changes nothing and so checks the state init() left. After that, position 2 is
  // entered from 0 and from 1 and left towards both, which covers showing and hiding in each
  // direction.
  for (const int index : {0, 2, 1, 2, 0}) {
    method->setCurrentIndex(index);
    // The panel is never shown, so isVisible() would be false for every child; isHidden() reports
    // only whether this widget itself was hidden.
    EXPECT_EQ(thickness->isHidden(), index != 2) << "method " << index;
    EXPECT_FALSE(background->isHidden());
  }
  EXPECT_EQ(panel.windowTitle(), "Freehand Ultrasound Compounding");
}

TEST_F(SweepCompoundingControllerTest, IndividualVolumesBoxOnlyWithTwoInputs) {
  auto first = panelTestSweep();
  auto second = panelTestSweep();
  for (const int inputs : {1, 2}) {
    // Plain pointers: `first` and `second` keep ownership and live until the end of the test. The
    // list is then cut to the first one or kept at both.
    std::vector<UltrasoundSweep*> sweeps{first.get(), second.get()};
    sweeps.resize(static_cast<size_t>(inputs));
    GlSweepCompounding algorithm(sweeps);
    DataList data;
    for (UltrasoundSweep* s : sweeps)
      data.add(s);
    algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", data});
    SweepCompoundingController panel(&algorithm);
    panel.init();
    // The box must be missing, not merely hidden, with one input. An ASSERT is needed because the
    // lines below dereference the pointer.
    ASSERT_EQ(panel.individualVolumesBox() != nullptr, inputs == 2) << inputs << " inputs";
    if (inputs == 2) {
      EXPECT_EQ(panel.individualVolumesBox()->text(), "Reconstruct the sweeps into individual volumes");
      panel.individualVolumesBox()->setChecked(true);
      EXPECT_TRUE(algorithm.individualCompoundings());
    }
  }
}

// The panel on an algorithm whose sweep belongs to a main window. With `failing` set, only frame 0
// is selected, which makes the compute fail; otherwise the sweep keeps the selection it was made
// with.
struct PanelInWindow {
  explicit PanelInWindow(bool failing) {
    auto owned = panelTestSweep();
    if (failing)
      owned->setSelection(Selection({0}, 0));
    // The window takes ownership and `owned` is empty afterwards, so the algorithm and the tests
    // use the pointer that addData() returns.
    sweep = static_cast<UltrasoundSweep*>(window.addData(std::move(owned)));
    algorithm = std::make_unique<GlSweepCompounding>(*sweep);
    algorithm->setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{sweep}});
    panel = std::make_unique<SweepCompoundingController>(algorithm.get());
    panel->setMainWindowBase(&window);
    panel->init();
  }
  // Members are destroyed in reverse order: the panel goes before the algorithm it points to, and
  // both go before the window that owns the sweep. Keep this order when adding members.
  MainWindowBase window;
  UltrasoundSweep* sweep = nullptr;
  std::unique_ptr<GlSweepCompounding> algorithm;
  std::unique_ptr<SweepCompoundingController> panel;
};

TEST_F(SweepCompoundingControllerTest, ComputeAddsTheVolumeHidesTheSweepAndCloses) {
  PanelInWindow p(false);
  // The spy has to be connected before the click, since it counts only signals emitted after its
  // construction.
  QSignalSpy closing(p.panel.get(), &Controller::closeRequested);
  Dialogs::ScopedResponder dialogs(nullptr);
  panelControl<QPushButton>(*p.panel, "pushButtonCompute")->click();
  EXPECT_TRUE(dialogs.requests().empty());
  // The sweep is entry 0 and the new volume entry 1; the ASSERT keeps the index below within the
  // list.
  ASSERT_EQ(p.window.data().size(), 2u);
  auto* volume = dynamic_cast<SharedImageSet*>(p.window.data()[1]);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->kind(), Data::Kind::Volume);
  EXPECT_FALSE(p.window.isDataVisible(p.sweep));
  EXPECT_EQ(closing.count(), 1);
}

TEST_F(SweepCompoundingControllerTest, FailedComputeIsShownAndChangesNothing) {
  PanelInWindow p(true);
  QSignalSpy closing(p.panel.get(), &Controller::closeRequested);
  Dialogs::ScopedResponder dialogs(nullptr);
  Log::Capture log;
  panelControl<QPushButton>(*p.panel, "pushButtonCompute")->click();
  // Exactly one message for one failure; as an ASSERT it also guards the access to the first
  // request.
  ASSERT_EQ(dialogs.requests().size(), 1u);
  EXPECT_EQ(dialogs.requests()[0].kind, Dialogs::Kind::Warning);
  // The data still holds the sweep alone, it is still shown and the panel asks for no closing, so
  // the user can change the settings and try again.
  EXPECT_EQ(p.window.data().size(), 1u);
  EXPECT_TRUE(p.window.isDataVisible(p.sweep));
  EXPECT_EQ(closing.count(), 0);
}

}  // namespace
