// The frame-grabbing configuration editor in a workstation window: the focused frame's preset
// edited through the depth box and the fan, the region box exported with a new speed of sound.
#include "sdk/gui/BoxAnnotationManipulator.h"
#include "sdk/gui/GlBox.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/FrameGrabbingConfigComponent.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/processing/FrameGrabbingConfigEditorController.h"
#include "us/processing/FrameGrabbingPresets.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace FrameGrabbingConfigEditorTestFile {

/// "Probe": two 640 x 480 reference screens, presets "Linear 40" (40 mm) and "Linear 60".
std::unique_ptr<SharedImageSet> probeConfiguration() {
  // Both presets share this descriptor, so the fans' pixel geometry and the 640 x 480 screens
  // belong to the same frame size.
  const ImageDescriptor screen(PixelType::UByte, 640, 480);
  FrameGrabbingPresets presets;
  for (int i = 0; i < 2; ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(screen);
    // The screens are filled evenly with 30 and 70.
    image->fill(static_cast<unsigned char>(30 + 40 * i));
    auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    fan->setImgDesc(screen);
    fan->setWidth(300 + 100 * i);
    fan->setDepth(400);
    fan->setOffset(Eigen::Vector2d(320, 40));
    const double depth = 40.0 + 20.0 * i;
    // Image and fan are moved into the preset, so a fresh pair is made in each pass. The cast
    // drops the decimals from the name: 40.0 gives "Linear 40", not "Linear 40.000000".
    presets.addTemplate(std::make_unique<ImageTemplate>(std::move(image), ImageTemplate::CrossCorrelation, 0.2),
                        {"Linear " + std::to_string(static_cast<int>(depth)), depth, std::move(fan)});
  }
  // Opposite corners, columns 600 to 640 and rows 0 to 200. The export test expects its box at
  // this place.
  presets.setRoi({{600, 0}, {640, 200}});
  std::unique_ptr<SharedImageSet> set = presets.toSis();
  set->setName("Probe");
  return set;
}

class FrameGrabbingConfigEditorTest : public Velkaron::Testing::GuiTest {
protected:
  // The factories have to be registered before openAlgorithm(), which looks the editor up by name.
  // The cast yields null if no such panel opened, which is why each test asserts on the panel
  // first.
  void SetUp() override {
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    set = window.addData(probeConfiguration());
    panel = dynamic_cast<FrameGrabbingConfigEditorController*>(window.openAlgorithm("US.FrameGrabbingConfigEditor"));
  }
  void TearDown() override {
    FactoryRegistry::instance().removeFactoriesOf(this);
    Velkaron::Testing::GuiTest::TearDown();
  }
  // Reaches the presets the panel is editing, not a copy, so a test sees each edit at once. It
  // dereferences the panel, so it may be called only after the null check.
  FrameGrabbingPresets& presets() const {
    return static_cast<FrameGrabbingConfigEditorAlgorithm&>(*panel->algorithm()).presets();
  }
  SharedImageSet& configuration() const { return static_cast<SharedImageSet&>(*set); }

  // Declared before the window, so the temporary settings are in place when the window is built
  // and outlive it.
  Velkaron::Test::TemporarySettings settings;
  MainWindowBase window;
  Data* set = nullptr;
  FrameGrabbingConfigEditorController* panel = nullptr;
};

TEST_F(FrameGrabbingConfigEditorTest, FocusedPresetIsEditedThroughTheDepthBox) {
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->speedOfSoundLabel()->text(), "Current Speed of Sound: 1540m/s");
  EXPECT_EQ(panel->newSpeedOfSoundSpinBox()->value(), 1540.0);
  // Opening shows the focused preset's depth, which names it after the depth.
  EXPECT_EQ(panel->depthSpinBox()->value(), 40.0);
  EXPECT_EQ(panel->depthSpinBox()->text(), "40 mm");  // never "40.00mm"
  EXPECT_EQ(presets().name(0), "Depth 40mm");
  // The preset without focus keeps the name it was made with. It becomes "Depth 60mm" further
  // down, once the focus moves to it.
  EXPECT_EQ(presets().name(1), "Linear 60");
  ASSERT_NE(panel->fanAnnotation(), nullptr);

  // The edit reaches the preset inside setValue(), with no button to press. A fraction stays in
  // the name, while a whole number such as 40 is written without decimals.
  panel->depthSpinBox()->setValue(55.5);
  EXPECT_EQ(presets().name(0), "Depth 55.5mm");
  EXPECT_EQ(presets().depth(0), 55.5);

  // Moving the focus loads preset 1 into the panel: the depth box goes from 55.5 to 60 and the fan
  // takes over the second geometry.
  configuration().setFocus(1);
  EXPECT_EQ(panel->depthSpinBox()->value(), 60.0);
  EXPECT_EQ(presets().name(1), "Depth 60mm");
  // The presets keep their geometry in pixels, so the drawn fan is converted to pixels before the
  // two are compared.
  const auto& shown = panel->fanAnnotation()->typedObject()->imageGeometry();
  EXPECT_TRUE(*shown.convertTo(CoordinateSystem::Pixels) == *presets().geometry(1));
}

TEST_F(FrameGrabbingConfigEditorTest, FocusBeyondThePresetsLeavesThePanelAsItWas) {
  ASSERT_NE(panel, nullptr);
  // This leaves preset 0 alone, so focus 1 has no preset behind it. The panel must then keep
  // showing depth 40 and the fan of preset 0.
  ASSERT_TRUE(presets().removePreset(1, true));
  configuration().setFocus(1);
  EXPECT_EQ(panel->depthSpinBox()->value(), 40.0);
  EXPECT_TRUE(*panel->fanAnnotation()->typedObject()->imageGeometry().convertTo(CoordinateSystem::Pixels) ==
              *presets().geometry(0));
}

TEST_F(FrameGrabbingConfigEditorTest, DraggedFanBecomesThePresetsGeometry) {
  ASSERT_NE(panel, nullptr);
  GlFanGeometry& fan = *panel->fanAnnotation()->typedObject();
  // Halving works in whatever unit the drawn fan uses: the preset's 400 pixels become 200.
  fan.imageGeometry().setDepth(fan.imageGeometry().depth() / 2);  // what a drag of the bottom edge does
  // The panel writes the fan back to the focused preset when the manipulator notifies its
  // listeners, so the test sends that notification itself.
  panel->fanAnnotation()->manipulator()->notifyListeners();
  const FrameGeometry* edited = presets().geometry(0);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_NEAR(edited->depth(), 200.0, 1e-9);
  // The preset's depth in millimetres is a value of its own. Dragging the fan changes the
  // geometry's depth in pixels and leaves the 40 mm alone.
  EXPECT_EQ(presets().depth(0), 40.0);
}

TEST_F(FrameGrabbingConfigEditorTest, ExportWritesTheRegionAndTheNewSpeedOfSound) {
  ASSERT_NE(panel, nullptr);
  // The box as loaded: columns 600..640 and rows 0..200, in image-centred pixels.
  const GlBox& box = *panel->regionBox()->typedObject();
  // The centre column is 620 and the centre row 100. Less half the screen, 320 and 240, that gives
  // (300, -140).
  EXPECT_EQ(box.center().head<2>(), Eigen::Vector2d(300, -140));
  EXPECT_EQ(box.extent().head<2>(), Eigen::Vector2d(40, 200));
  EXPECT_EQ(box.center().z(), -0.5);

  // On export the corners go back to whole pixels by adding 320 and 240 and dropping the half:
  // -100.5 becomes 219 and 99.5 becomes 419, while rows -240 and -40 become 0 and 200.
  panel->regionBox()->typedObject()->setCorners({-100.5, -240, -0.5}, {99.5, -40, -0.5});
  panel->newSpeedOfSoundSpinBox()->setValue(1480);
  // New data goes to the end of the window's list, so the old size is also the index of the
  // exported set.
  const size_t before = window.data().size();
  panel->exportButton()->click();
  ASSERT_EQ(window.data().size(), before + 1);
  auto* exported = dynamic_cast<SharedImageSet*>(window.data()[before]);
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported->name(), "Probe - SoS 1480");
  const auto* component = exported->components().get<FrameGrabbingConfigComponent>();
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->depthRoi(), (FrameGrabbingPresets::ROI{{219, 0}, {419, 200}}));
  EXPECT_EQ(component->speedOfSound(), 1480.0);
  FrameGrabbingPresets read;
  ASSERT_TRUE(read.load(exported));
  // Preset 1 never had the focus here, yet its depth is scaled too. Depth follows the ratio of the
  // new speed to the old one.
  EXPECT_NEAR(read.depth(1), 60.0 * 1480 / 1540, 1e-9);  // about 57.66 mm
  // The new speed goes into the exported set, while the edited one stays at 1540.
  EXPECT_EQ(panel->speedOfSoundLabel()->text(), "Current Speed of Sound: 1540m/s");
}

TEST_F(FrameGrabbingConfigEditorTest, FanAndBoxShowOnlyWithTheEditedSet) {
  ASSERT_NE(panel, nullptr);
  // Hiding the set hides both drawings but keeps the objects, so the same two can be shown again
  // below.
  window.setDataVisible(set, false);
  EXPECT_FALSE(panel->regionBox()->object()->isVisible());
  EXPECT_FALSE(panel->fanAnnotation()->object()->isVisible());
  window.setDataVisible(set, true);
  EXPECT_TRUE(panel->regionBox()->object()->isVisible());
  EXPECT_TRUE(panel->fanAnnotation()->object()->isVisible());
}

}  // namespace FrameGrabbingConfigEditorTestFile
}  // namespace Velkaron::US
