// Window and level in the 2D views: a CT in Hounsfield units opens with a soft-tissue window,
// a right-button drag windows it in every view, the toolbar's presets and fields set it, and
// the fusion control lays a sweep over the CT in colour or blends it in. The 3D view ray-casts
// the CT with the same window, framed from an angle when it opens.
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/FusionWidget.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/WindowLevel.h"
#include "sdk/gui/WindowLevelWidget.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QMouseEvent>
#include <QSlider>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace Velkaron::Testing {
namespace {

/// Tissues of an abdomen in Hounsfield units, as a scanner stores them (int16).
constexpr int16_t kAir = -1000, kFat = -100, kMuscle = 50, kLiver = 70;
constexpr std::array<int16_t, 4> kBands = {kAir, kFat, kMuscle, kLiver};

/// `image` as a set named `name` of the modality.
std::unique_ptr<SharedImageSet> setOf(std::unique_ptr<MemImage> image, const char* name, Data::Modality modality) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName(name);
  set->setModality(modality);
  return set;
}

/// A 40 x 20 x 8 CT of 1 mm voxels: four bands along x, 10 mm each (air, fat, muscle, liver).
std::unique_ptr<SharedImageSet> bandedCt(Data::Modality modality = Data::Modality::CT) {
  auto image = std::make_unique<TypedImage<int16_t>>(40, 20, 8);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x)
        image->at(x, y, z) = kBands[size_t(x / 10)];
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  return setOf(std::move(image), "CT", modality);
}

/// A 40 x 20 ultrasound frame of 1 mm pixels at the CT's centre: an echo (255) over the
/// fat band, nothing (0) elsewhere.
std::unique_ptr<SharedImageSet> echoFrame() {
  auto image = std::make_unique<TypedImage<unsigned char>>(40, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x)
      image->at(x, y) = x >= 10 && x < 20 ? 255 : 0;
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  return setOf(std::move(image), "sweep", Data::Modality::Ultrasound);
}

/// The colour the view drew at the centre of band `band` (world x), on its plane.
QColor bandColour(ImageView2D& view, const QImage& image, int band) {
  const Eigen::Vector3d onPlane =
      view.isMpr() ? Eigen::Vector3d(view.matrix().block<3, 1>(0, 3)) : Eigen::Vector3d::Zero();
  const Eigen::Vector3d world(-15.0 + 10.0 * band, onPlane.y(), onPlane.z());
  const Eigen::Vector3d window = view.viewState().project(world);
  return image.pixelColor(int(window.x()), int(window.y()));
}

void drag(QWidget& view, Qt::MouseButton button, QPoint from, QPoint to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, button, button, Qt::NoModifier);
  QApplication::sendEvent(&view, &press);
  QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, button, Qt::NoModifier);
  QApplication::sendEvent(&view, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &release);
}

class ImageView2DWindowLevelTest : public RenderingGuiTest {
protected:
  void show(const std::vector<Data*>& shown) {
    display.addViewGroup();
    DataList list;
    for (Data* data : shown)
      list.add(data);
    display.setData(list);
    for (GlView* view : display.views())
      view->resize(200, 100);
  }

  DisplayWidgetMulti display;
};

// The window each image opens with: soft tissue for a CT in HU; the values' range for a CT
// scaled to 0..1, an MR, or a volume of no modality; 0..255 for bytes.
TEST_F(ImageView2DWindowLevelTest, InitialWindowFollowsModalityAndValues) {
  auto ct = bandedCt();
  EXPECT_TRUE(holdsHounsfieldUnits(*ct));
  EXPECT_DOUBLE_EQ(initialWindowLevel(*ct).window, 400.0);
  EXPECT_DOUBLE_EQ(initialWindowLevel(*ct).level, 40.0);
  for (Data::Modality other : {Data::Modality::MRI, Data::Modality::None}) {
    auto volume = bandedCt(other);
    EXPECT_FALSE(holdsHounsfieldUnits(*volume));
    EXPECT_DOUBLE_EQ(initialWindowLevel(*volume).window, 1070.0);
    EXPECT_DOUBLE_EQ(initialWindowLevel(*volume).level, -465.0);
  }
  auto unitRange = std::make_unique<TypedImage<float>>(2, 1, 2);
  unitRange->at(0, 0, 0) = -1000.0f;  // air, tissues in 0..1
  unitRange->at(1, 0, 1) = 0.85f;
  SharedImageSet scaled;
  scaled.add(std::make_shared<SharedImage>(std::move(unitRange)));
  scaled.setModality(Data::Modality::CT);
  EXPECT_FALSE(holdsHounsfieldUnits(scaled));
  EXPECT_NEAR(initialWindowLevel(scaled).window, 1000.85, 1e-4);
  auto frame = echoFrame();
  EXPECT_DOUBLE_EQ(initialWindowLevel(*frame).window, 255.0);
  EXPECT_DOUBLE_EQ(initialWindowLevel(*frame).level, 127.5);
}

// Read back from the views' own pixels, in the MPR view (GPU) and the frame view (CPU): fat,
// muscle and liver are three greys apart, air black. Fitted to -1000..70, muscle and liver
// would both be near white.
TEST_F(ImageView2DWindowLevelTest, CtInHounsfieldUnitsOpensWithASoftTissueWindow) {
  auto ct = bandedCt();
  show({ct.get()});
  for (ImageView2D* view : {display.viewSlice(0), display.view2D(0)}) {
    ASSERT_NE(view, nullptr);
    SCOPED_TRACE(view->isMpr() ? "MPR view" : "frame view");
    EXPECT_DOUBLE_EQ(view->displayOptions(ct.get()).window(), 400.0);
    const QImage image = view->render();
    const int air = bandColour(*view, image, 0).red();
    const int fat = bandColour(*view, image, 1).red();
    const int muscle = bandColour(*view, image, 2).red();
    const int liver = bandColour(*view, image, 3).red();
    // (value - (40 - 200)) / 400 of 255: air 0, fat 38, muscle 134, liver 147.
    EXPECT_LE(air, 2);
    EXPECT_NEAR(fat, 38, 3);
    EXPECT_NEAR(muscle, 134, 3);
    EXPECT_NEAR(liver, 147, 3);
    EXPECT_GE(liver - muscle, 10);
  }
}

// Right-drag windows the CT (not the sweep over it) in every view: 128 pixels to the right
// double the window, 64 down raise the level by a quarter of it. The toolbar follows; its
// presets and fields set every view; a left drag still slides the plane.
TEST_F(ImageView2DWindowLevelTest, DragPresetsAndFieldsWindowTheCtInEveryView) {
  auto ct = bandedCt();
  auto sweep = echoFrame();
  show({sweep.get(), ct.get()});
  WindowLevelWidget controls(&display);
  ImageView2D& axial = *display.viewSlice(0);
  EXPECT_EQ(axial.windowedData(), ct.get());
  EXPECT_EQ(display.windowedData(), ct.get());
  EXPECT_DOUBLE_EQ(controls.windowField()->value(), 400.0);
  EXPECT_EQ(controls.presets()->currentText(), "Soft tissue (W 400, L 40)");
  // The fields show the numbers as the preset names them, unpadded.
  EXPECT_EQ(controls.windowField()->text(), "400");
  EXPECT_EQ(controls.levelField()->text(), "40");

  const double sweepWindow = axial.displayOptions(sweep.get()).window();
  drag(axial, Qt::RightButton, QPoint(50, 50), QPoint(178, 114));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(display.viewSlice(i)->displayOptions(ct.get()).window(), 800.0, 1e-9);
    EXPECT_NEAR(display.viewSlice(i)->displayOptions(ct.get()).level(), 140.0, 1e-9);
  }
  EXPECT_DOUBLE_EQ(axial.displayOptions(sweep.get()).window(), sweepWindow);
  EXPECT_NEAR(controls.windowField()->value(), 800.0, 1e-9);
  EXPECT_NEAR(controls.levelField()->value(), 140.0, 1e-9);
  EXPECT_EQ(controls.presets()->currentText(), "Custom");
  // Dragging far left narrows the window without ever reaching zero.
  drag(axial, Qt::RightButton, QPoint(1000, 50), QPoint(0, 50));
  EXPECT_GT(axial.displayOptions(ct.get()).window(), 0.0);

  const int bone = controls.presets()->findText("Bone", Qt::MatchStartsWith);
  ASSERT_GE(bone, 0);
  controls.presets()->setCurrentIndex(bone);
  Q_EMIT controls.presets()->activated(bone);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(display.viewSlice(i)->displayOptions(ct.get()).window(), 2000.0);
    EXPECT_DOUBLE_EQ(display.viewSlice(i)->displayOptions(ct.get()).level(), 500.0);
  }
  const int lung = controls.presets()->findText("Lung", Qt::MatchStartsWith);
  Q_EMIT controls.presets()->activated(lung);
  EXPECT_DOUBLE_EQ(display.viewSlice(2)->displayOptions(ct.get()).level(), -600.0);
  controls.windowField()->setValue(350.0);
  controls.levelField()->setValue(60.0);
  EXPECT_DOUBLE_EQ(display.viewSlice(1)->displayOptions(ct.get()).window(), 350.0);
  EXPECT_DOUBLE_EQ(display.viewSlice(1)->displayOptions(ct.get()).level(), 60.0);

  const Eigen::Matrix4d before = axial.matrix();
  drag(axial, Qt::LeftButton, QPoint(50, 50), QPoint(60, 50));
  EXPECT_FALSE(axial.matrix().isApprox(before));
  EXPECT_DOUBLE_EQ(axial.displayOptions(ct.get()).window(), 350.0);
}

// The colour overlay lays the sweep over the CT (whichever was shown first) through a heat
// map whose dark end is transparent: the echo shows in colour, the CT in grey beside it.
// Blend mixes it in by the opacity again, in grey.
TEST_F(ImageView2DWindowLevelTest, FusionLaysTheSweepOverTheCtInColourOrBlendsIt) {
  auto ct = bandedCt();
  auto sweep = echoFrame();
  show({ct.get(), sweep.get()});
  // A sweep shown first moves over the CT too.
  display.viewSlice(1)->moveData(sweep.get(), 0);
  FusionWidget fusion(&display);
  fusion.modeBox()->setCurrentIndex(fusion.modeBox()->findData(FusionWidget::ColourOverlay));
  fusion.opacitySlider()->setValue(80);
  for (int i = 0; i < 3; ++i) {
    ImageView2D& view = *display.viewSlice(i);
    EXPECT_EQ(view.visibleData()[1], sweep.get());
    EXPECT_EQ(view.blendingMode(), GlSlice::Overlay);
    EXPECT_EQ(view.colourOverlay(), sweep.get());
    EXPECT_DOUBLE_EQ(view.displayOptions(sweep.get()).alpha(), 0.8);
  }
  ImageView2D& axial = *display.viewSlice(0);
  QImage image = axial.render();
  const QColor echo = bandColour(axial, image, 1);
  const QColor muscle = bandColour(axial, image, 2);
  // The brightest echo is yellow at 80 %: 0.2 of fat's grey (38) and 0.8 of (255, 255, 0).
  EXPECT_NEAR(echo.red(), 0.2 * 38 + 0.8 * 255, 4) << echo.name().toStdString();
  EXPECT_NEAR(echo.blue(), 0.2 * 38, 4) << echo.name().toStdString();
  EXPECT_NEAR(muscle.red(), 134, 3);
  EXPECT_NEAR(muscle.blue(), 134, 3);

  fusion.modeBox()->setCurrentIndex(fusion.modeBox()->findData(FusionWidget::Blend));
  EXPECT_EQ(axial.blendingMode(), GlSlice::Blend);
  EXPECT_DOUBLE_EQ(axial.blendFactor(), 0.8);
  EXPECT_EQ(axial.colourOverlay(), nullptr);
  EXPECT_EQ(axial.displayOptions(sweep.get()).colormap(), nullptr);
  image = axial.render();
  // 0.2 of fat's grey (38) and 0.8 of white; no echo: 0.2 of muscle's grey.
  EXPECT_NEAR(bandColour(axial, image, 1).blue(), 0.2 * 38 + 0.8 * 255, 4);
  EXPECT_NEAR(bandColour(axial, image, 2).red(), 0.2 * 134, 4);
}

/// A 50 x 20 x 20 CT of 1 mm voxels seen from the front (along +y): along x air, fat, muscle,
/// bone and air, 10 mm each, between 5 mm of air below and above; every ray through the
/// middle crosses one tissue only.
constexpr int16_t kBone = 700;
std::unique_ptr<SharedImageSet> tissueColumnsCt() {
  constexpr std::array<int16_t, 5> columns = {kAir, kFat, kMuscle, kBone, kAir};
  auto image = std::make_unique<TypedImage<int16_t>>(50, 20, 20);
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x)
        image->at(x, y, z) = z < 5 || z >= 15 ? kAir : columns[size_t(x / 10)];
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  return setOf(std::move(image), "CT", Data::Modality::CT);
}

/// The grey the 3D view drew in front of column `column` (0 .. 4) of tissueColumnsCt.
int columnGrey(ImageView3D& view, int column) {
  const QImage image = view.render();
  const Eigen::Vector3d front(-20.0 + 10.0 * column, -10.0, 0.0);
  const Eigen::Vector3d window = view.viewState().project(front);
  return image.pixelColor(int(window.x()), int(window.y())).red();
}

// Ray-cast from the front, every ray through one tissue: air stays clear, fat, muscle and bone
// show in rising greys under the soft-tissue window the 2D views open with, soft tissue as a
// haze and bone, above the window, opaque white (fitted to the values, air as the darkest
// tenth, fat and muscle would be a few greys apart). The window is one per volume: a preset or
// a drag in the 2D views windows the 3D view too, and a reset gives both the soft-tissue
// window again.
TEST_F(ImageView2DWindowLevelTest, The3dViewRaycastsTheCtWithTheWindowOfThe2dViews) {
  auto ct = tissueColumnsCt();
  show({ct.get()});
  ImageView3D& view = *display.viewGroups().front()->volumeViews().front();
  view.resize(200, 200);
  view.setOrbit(0, 0);
  const auto* options = ct->components().get<DisplayOptions3d>();
  ASSERT_NE(options, nullptr);
  EXPECT_DOUBLE_EQ(options->window(), display.viewSlice(0)->displayOptions(ct.get()).window());
  EXPECT_DOUBLE_EQ(options->level(), 40.0);

  const int air = columnGrey(view, 0), fat = columnGrey(view, 1), muscle = columnGrey(view, 2);
  const int bone = columnGrey(view, 3);
  EXPECT_LE(air, 3);
  EXPECT_GT(fat, air);
  EXPECT_GE(muscle - fat, 30);
  EXPECT_GE(bone, 245);
  EXPECT_EQ(columnGrey(view, 4), air);

  display.setWindowLevel(ct.get(), 2000.0, 500.0);
  EXPECT_DOUBLE_EQ(options->window(), 2000.0);
  EXPECT_DOUBLE_EQ(options->level(), 500.0);
  // Bone window: muscle lies low in it and bone within it, both darker than before.
  EXPECT_LT(columnGrey(view, 2), muscle - 20);
  EXPECT_LT(columnGrey(view, 3), 200);
  EXPECT_GT(columnGrey(view, 3), columnGrey(view, 2));

  drag(*display.viewSlice(0), Qt::RightButton, QPoint(50, 50), QPoint(178, 50));
  EXPECT_NEAR(options->window(), 4000.0, 1e-9) << "a drag in a 2D view windows the 3D view";

  display.resetWindowLevel(ct.get());
  EXPECT_DOUBLE_EQ(options->window(), 400.0);
  EXPECT_NEAR(columnGrey(view, 2), muscle, 1);
}

/// A 60 x 40 x 40 CT of 1 mm voxels about the origin: liver (60 HU) with a contrast-filled
/// vessel (250 HU, 8 mm across) running along x through the middle.
std::unique_ptr<SharedImageSet> liverWithVesselCt() {
  auto image = std::make_unique<TypedImage<int16_t>>(60, 40, 40);
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 60; ++x) {
        const double dy = y + 0.5 - 20.0, dz = z + 0.5 - 20.0;
        image->at(x, y, z) = dy * dy + dz * dz <= 16.0 ? int16_t(250) : int16_t(60);
      }
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  return setOf(std::move(image), "CT", Data::Modality::CT);
}

// Opened alone, a CT is framed in the 3D view from an angle, all of it within the view, and
// its soft tissue is a haze through which what is bright in the window shows: the vessel
// stands out of the liver around it. (Seen from the front through opaque tissue, the CT was
// one flat grey face.)
TEST_F(ImageView2DWindowLevelTest, ACtOpensFramedIn3dWithItsVesselShowingThroughTheTissue) {
  auto ct = liverWithVesselCt();
  show({ct.get()});
  ImageView3D& view = *display.viewGroups().front()->volumeViews().front();
  const QImage image = view.render();
  ASSERT_EQ(image.size(), QSize(200, 100));
  EXPECT_TRUE(view.followsScene());
  EXPECT_GT(std::abs(view.azimuth()), 10.0) << "not straight from the front";
  EXPECT_GT(view.elevation(), 10.0) << "not straight from the front";
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector3d world((corner & 1) ? 30 : -30, (corner & 2) ? 20 : -20, (corner & 4) ? 20 : -20);
    const Eigen::Vector3d window = view.viewState().project(world);
    EXPECT_TRUE(window.x() >= 0 && window.x() <= 200 && window.y() >= 0 && window.y() <= 100)
        << "corner " << world.transpose() << " at " << window.transpose();
  }
  auto greyAt = [&](const Eigen::Vector3d& world) {
    const Eigen::Vector3d window = view.viewState().project(world);
    return qGray(image.pixel(int(window.x()), int(window.y())));
  };
  for (double x : {-15.0, 0.0, 15.0}) {
    SCOPED_TRACE(x);
    const int vessel = greyAt({x, 0, 0});
    // 12 mm above and below the vessel: rays through the liver only.
    for (double z : {-12.0, 12.0})
      EXPECT_GE(vessel - greyAt({x, 0, z}), 50);
  }
}

}  // namespace
}  // namespace Velkaron::Testing
