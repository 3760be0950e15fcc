#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/GlSweep3D.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/GlFanWireframe.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/Repository_VelkaronUS.h"

#include <Eigen/Geometry>

#include <functional>

namespace Velkaron::US {
namespace {

using RenderMode3d = SweepDisplayOptions::RenderMode3d;
using Testing::pose;
using Testing::uprightRotation;

/// One frame of a display sweep: its pose and its pixel values (by column and row).
struct DisplayFrame {
  Eigen::Matrix4d pose;
  std::function<unsigned char(int x, int y)> value;
};

constexpr int kDisplayFrameWidth = 40;
constexpr int kDisplayFrameHeight = 30;

/// 40 x 30 frames of 1 mm pixels (40 x 30 mm), all selected.
std::unique_ptr<UltrasoundSweep> makeDisplaySweep(const std::vector<DisplayFrame>& frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("display");
  for (const DisplayFrame& frame : frames) {
    auto image = std::make_unique<TypedImage<unsigned char>>(kDisplayFrameWidth, kDisplayFrameHeight);
    for (int y = 0; y < kDisplayFrameHeight; ++y)
      for (int x = 0; x < kDisplayFrameWidth; ++x)
        image->at(x, y) = frame.value(x, y);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(frame.pose);
  }
  sweep->addTracking(std::move(tracking));
  Selection all;
  all.setAll(sweep->size());
  all.setFocus(0);
  sweep->setSelection(all);
  return sweep;
}

/// A frame facing the camera of a default volume view, centred at `center`.
Eigen::Matrix4d facingCamera(const Eigen::Vector3d& center) { return pose(uprightRotation(), center); }

std::function<unsigned char(int, int)> constantValue(unsigned char v) {
  return [v](int, int) { return v; };
}

/// Straight colour c and opacity a of the default ramp at value v with the given alpha.
Eigen::Vector2d rampColorAlpha(double v, double alpha) { return {v / 255.0, v / 255.0 * alpha}; }

/// Grey over black after blending the layers far to near.
double blendFarToNear(const std::vector<Eigen::Vector2d>& layers) {
  double result = 0.0;
  for (const Eigen::Vector2d& layer : layers)
    result = layer[0] * layer[1] + (1.0 - layer[1]) * result;
  return 255.0 * result;
}

class GlSweep3DTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    view.resize(200, 200);
    view.setCameraDistance(300);
    shaders = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders.get());
  }
  void TearDown() override {
    Resource::removeRepository(shaders.get());
    GuiTest::TearDown();
  }

  /// Renders the sweep and returns the red value at the window position of `world`.
  int redAt(const Eigen::Vector3d& world) {
    const Eigen::Vector3d window = view.viewState().project(world);
    return qRed(view.image().pixel(int(window.x()), int(window.y())));
  }
  void render(GlSweep3D& object, UltrasoundSweep& sweep) {
    object.sweeps = {&sweep};
    view.addObject(&object);
    if (view.render().isNull())
      VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  }
  SweepDisplayOptions& optionsOf(UltrasoundSweep& sweep, RenderMode3d mode) {
    auto* options = sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
    options->renderMode3d = mode;
    return *options;
  }

  /// Along the image row through the world origin, a frame outline lights its left and
  /// right border (a pixel or two each) and nothing else.
  testing::AssertionResult onlyTheBordersAreLitThroughTheCentre() const {
    const int row = int(view.viewState().project(Eigen::Vector3d::Zero()).y());
    int lit = 0;
    for (int x = 0; x < view.image().width(); ++x)
      lit += qRed(view.image().pixel(x, row)) > 200 ? 1 : 0;
    if (lit < 2 || lit > 4)
      return testing::AssertionFailure() << lit << " pixels lit";
    return testing::AssertionSuccess();
  }

  /// Window and level spanning 0..255, so the ramp sees c = v / 255.
  static void useRampOverTheByteRange(UltrasoundSweep& sweep, double alpha) {
    auto* options3d = sweep.components().getOrCreate<DisplayOptions3d>();
    options3d->setWindow(255);
    options3d->setLevel(127.5);
    options3d->setAlpha(alpha);
  }

  GlVolumeView view;
  std::unique_ptr<Repository_VelkaronUS> shaders;
};

TEST_F(GlSweep3DTest, OriginalModeShowsEachFrameItsValueAtItsPose) {
  const unsigned char values[] = {60, 120, 180};
  const Eigen::Vector3d centers[] = {{-50, 0, 0}, {0, 0, 20}, {50, 0, -20}};
  auto sweep = makeDisplaySweep({{facingCamera(centers[0]), constantValue(values[0])},
                                 {facingCamera(centers[1]), constantValue(values[1])},
                                 {facingCamera(centers[2]), constantValue(values[2])}});
  optionsOf(*sweep, RenderMode3d::Original);
  GlSweep3D object;
  render(object, *sweep);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(redAt(centers[i]), values[i], 1) << "frame " << i;
  // Beside the frames the background stays.
  EXPECT_EQ(redAt({0, 0, 60}), 0);
}

TEST_F(GlSweep3DTest, HiddenSweepsAreSkippedAndOthersDrawn) {
  auto hidden = makeDisplaySweep({{facingCamera({-30, 0, 0}), constantValue(200)}});
  auto shown = makeDisplaySweep({{facingCamera({30, 0, 0}), constantValue(90)}});
  optionsOf(*hidden, RenderMode3d::Original).showIn3d = false;
  optionsOf(*shown, RenderMode3d::Original);
  GlSweep3D object;
  object.sweeps = {hidden.get(), nullptr, shown.get()};
  view.addObject(&object);
  if (view.render().isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  EXPECT_EQ(redAt({-30, 0, 0}), 0);
  EXPECT_NEAR(redAt({30, 0, 0}), 90, 1);
}

TEST_F(GlSweep3DTest, MaskingZeroPixelsShowsWhatLiesBehind) {
  // The front frame is zero on its left half; the frame 20 mm behind it holds 100.
  const auto halfZero = [](int x, int) { return static_cast<unsigned char>(x < kDisplayFrameWidth / 2 ? 0 : 250); };
  struct Case {
    RenderMode3d mode;
    int left;
  };
  for (const Case c : {Case{RenderMode3d::Original, 0}, Case{RenderMode3d::MaskZeroImagePixels, 100}}) {
    auto sweep = makeDisplaySweep({{facingCamera({0, -10, 0}), halfZero}, {facingCamera({0, 10, 0}), constantValue(100)}});
    optionsOf(*sweep, c.mode);
    GlSweep3D object;
    render(object, *sweep);
    EXPECT_NEAR(redAt({-10, -10, 0}), c.left, 1) << "mode " << int(c.mode);
    EXPECT_NEAR(redAt({10, -10, 0}), 250, 1) << "mode " << int(c.mode);
  }
}

TEST_F(GlSweep3DTest, TransferFunctionModeBlendsFarToNearWhateverTheFrameOrder) {
  const double alpha = 0.5;
  const double expected = blendFarToNear({rampColorAlpha(128, alpha), rampColorAlpha(255, alpha)});
  // The near frame first and last in the sweep, with and without order-independent blending.
  GlSweep3D object;
  for (const bool nearFirst : {true, false}) {
    for (const int maxFramesForOit : {0, 250}) {
      const DisplayFrame nearFrame{facingCamera({0, -10, 0}), constantValue(255)};
      const DisplayFrame farFrame{facingCamera({0, 10, 0}), constantValue(128)};
      auto sweep = makeDisplaySweep(nearFirst ? std::vector{nearFrame, farFrame} : std::vector{farFrame, nearFrame});
      optionsOf(*sweep, RenderMode3d::TransferFunction);
      useRampOverTheByteRange(*sweep, alpha);
      object.maxFramesForOit = maxFramesForOit;
      render(object, *sweep);
      EXPECT_NEAR(redAt({0, -10, 0}), expected, 2) << (nearFirst ? "near first" : "far first") << ", OIT limit "
                                                   << maxFramesForOit;
    }
  }
}

TEST_F(GlSweep3DTest, OrderIndependentBlendingGetsCrossingFramesRightOnBothSides) {
  // Two frames crossing at the origin: the tilted one is nearer on the left, farther on the
  // right, so no order of whole frames is right on both sides.
  const double alpha = 0.5;
  const Eigen::Matrix3d tilt = Eigen::AngleAxisd(60 * 3.14159265358979 / 180, Eigen::Vector3d::UnitZ()).matrix();
  auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(255)},
                                 {pose(tilt * uprightRotation(), Eigen::Vector3d::Zero()), constantValue(128)}});
  optionsOf(*sweep, RenderMode3d::TransferFunction);
  useRampOverTheByteRange(*sweep, alpha);
  GlSweep3D object;
  render(object, *sweep);
  const Eigen::Vector2d flat = rampColorAlpha(255, alpha);
  const Eigen::Vector2d tilted = rampColorAlpha(128, alpha);
  EXPECT_NEAR(redAt({-8, 0, 0}), blendFarToNear({flat, tilted}), 2);
  EXPECT_NEAR(redAt({8, 0, 0}), blendFarToNear({tilted, flat}), 2);
}

TEST_F(GlSweep3DTest, StackedTranslucentFramesBlendEvenlyAlongTheViewDiagonal) {
  // Frames seen at an angle over the middle of the view, where the view's diagonal (on which
  // full-view passes meet their two triangles) crosses them: each pixel there blends as many
  // layers as the pixels three columns to either side when those agree.
  for (const bool withOit : {true, false}) {
    SCOPED_TRACE(withOit ? "OIT" : "no OIT");
    std::vector<DisplayFrame> frames;
    for (int f = 0; f < 4; ++f)
      frames.push_back({facingCamera({0, 3.0 * f, 0}), constantValue(220)});
    auto sweep = makeDisplaySweep(frames);
    optionsOf(*sweep, RenderMode3d::TransferFunction);
    useRampOverTheByteRange(*sweep, 0.3);
    view.setOrderIndependentTransparencyEnabled(withOit);
    view.setOrbit(35, 25);
    GlSweep3D object;
    render(object, *sweep);
    const QImage& image = view.image();
    int inside = 0;
    int darker = 0;
    for (int x = 3; x + 3 < image.width(); ++x) {
      const int y = image.height() - 1 - x;  // the diagonal from the lower left to the upper right
      const int left = qRed(image.pixel(x - 3, y));
      const int right = qRed(image.pixel(x + 3, y));
      if (left < 40 || left != right)
        continue;
      ++inside;
      darker += qRed(image.pixel(x, y)) < left - 3 ? 1 : 0;
    }
    EXPECT_GT(inside, 10);
    EXPECT_EQ(darker, 0) << "of " << inside << " pixels inside the frames";
    view.removeObject(&object);
  }
}

TEST_F(GlSweep3DTest, OutlinesDrawOnlyTheFrameBorder) {
  auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(90)}});
  optionsOf(*sweep, RenderMode3d::Original);
  GlSweep3D object;
  object.outlineOnly = true;
  render(object, *sweep);
  EXPECT_EQ(redAt({0, 0, 0}), 0);
  EXPECT_TRUE(onlyTheBordersAreLitThroughTheCentre());
  EXPECT_EQ(object.bounds().center().isApprox(Eigen::Vector3d::Zero(), 1e-9), true);
}

TEST_F(GlSweep3DTest, FanMaskHidesColoursOrIsLeftOutAsTheMaskingModeSays) {
  // A 20 mm wide linear fan over the middle of 40 mm wide frames of value 200.
  FrameGeometryLinear fan(CoordinateSystem::Image);
  fan.setWidth(20);
  fan.setDepth(30);
  fan.setOffset({0, -15});
  fan.setTopDown(true);
  struct Case {
    const char* name;
    RenderMode3d mode;
    int maskingMode;
    int outside, inside;
  };
  const double rampAt200 = blendFarToNear({rampColorAlpha(200, 1.0)});
  const Case cases[] = {
      {"original, hidden", RenderMode3d::Original, DisplayOptions3d::HideMasked, 0, 200},
      {"original, coloured", RenderMode3d::Original, DisplayOptions3d::ColorMasked, 51, 200},
      {"original, unmasked", RenderMode3d::Original, DisplayOptions3d::NoMasking, 200, 200},
      {"transfer function, hidden", RenderMode3d::TransferFunction, DisplayOptions3d::HideMasked, 0, int(rampAt200)},
      {"transfer function, unmasked", RenderMode3d::TransferFunction, DisplayOptions3d::NoMasking, int(rampAt200),
       int(rampAt200)},
  };
  GlSweep3D object;
  for (const Case& c : cases) {
    auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(200)}});
    fan.setImgDesc(sweep->get(0)->descriptor());
    sweep->setMask(std::make_shared<FanMask>(fan));
    optionsOf(*sweep, c.mode);
    useRampOverTheByteRange(*sweep, 1.0);
    auto* options3d = sweep->components().getOrCreate<DisplayOptions3d>();
    options3d->setMaskingMode(c.maskingMode);
    options3d->setMaskingColor({0.2, 0.2, 0.2, 1});
    render(object, *sweep);
    EXPECT_NEAR(redAt({-15, 0, 0}), c.outside, 2) << c.name;
    EXPECT_NEAR(redAt({0, 0, 0}), c.inside, 2) << c.name;
  }
}

TEST_F(GlSweep3DTest, FramesWithoutTextureFormatAreOutlined) {
  // Double frames have no texture format: the frame's border is drawn, its inside is not.
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto image = std::make_unique<TypedImage<double>>(kDisplayFrameWidth, kDisplayFrameHeight);
  image->fill(0.5);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  sweep->add(std::make_shared<SharedImage>(std::move(image)));
  auto tracking = std::make_unique<TrackingSequence>("display");
  tracking->add(facingCamera({0, 0, 0}));
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection({0}, 0));
  optionsOf(*sweep, RenderMode3d::Original);
  Log::Capture log;
  GlSweep3D object;
  render(object, *sweep);
  EXPECT_EQ(redAt({0, 0, 0}), 0);
  EXPECT_TRUE(onlyTheBordersAreLitThroughTheCentre());
  EXPECT_EQ(log.count(Log::Error), 0u);
}

TEST_F(GlSweep3DTest, FailedSetUpIsRetriedAtTheNextDraw) {
  Resource::removeRepository(shaders.get());
  Log::Capture log;
  auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(90)}});
  optionsOf(*sweep, RenderMode3d::Original);
  GlSweep3D object;
  render(object, *sweep);
  view.render();
  EXPECT_EQ(redAt({0, 0, 0}), 0);
  EXPECT_EQ(log.count(Log::Error, "", "Could not initialize GlSweep3D: "), 1u);

  Resource::addRepository(shaders.get());
  view.render();
  EXPECT_NEAR(redAt({0, 0, 0}), 90, 1);
}

/// A fan 20 mm wide and 30 mm deep over the middle of the display frames: its side edges run
/// through image x = -10 and 10.
FrameGeometryLinear middleFanOfDisplayFrames(const UltrasoundSweep& sweep) {
  FrameGeometryLinear fan(CoordinateSystem::Image);
  fan.setWidth(20);
  fan.setDepth(30);
  fan.setOffset({0, -15});
  fan.setTopDown(true);
  fan.setImgDesc(sweep.get(0)->descriptor());
  return fan;
}

const char* sweepRenderModeName(RenderMode3d mode) {
  switch (mode) {
  case RenderMode3d::Original:
    return "original";
  case RenderMode3d::MaskZeroImagePixels:
    return "mask zero pixels";
  case RenderMode3d::TransferFunction:
    return "transfer function";
  }
  return "?";
}

class GlSweep3DWithOutlinesTest : public GlSweep3DTest {
protected:
  /// Renders the sweep's frames and then `outline`, with the camera `elevation` degrees above
  /// the axial plane (frames pulled towards the camera above it).
  void renderFramesThenOutline(UltrasoundSweep& sweep, GlObject& outline, bool withOit, double elevation) {
    view.setOrderIndependentTransparencyEnabled(withOit);
    view.setOrbit(0, elevation);
    frames.sweeps = {&sweep};
    view.addObject(&frames);
    view.addObject(&outline);
    if (view.render().isNull())
      VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  }
  /// The colour of the line through `world` on its image row: of the pixels within three
  /// columns, the one nearest to the outline's magenta.
  QColor outlineColorAt(const Eigen::Vector3d& world) const {
    const Eigen::Vector3d window = view.viewState().project(world);
    QColor best(0, 0, 0);
    for (int dx = -3; dx <= 3; ++dx) {
      const QColor c = view.image().pixelColor(int(window.x()) + dx, int(window.y()));
      if (c.red() + c.blue() - 2 * c.green() > best.red() + best.blue() - 2 * best.green())
        best = c;
    }
    return best;
  }
  static bool isMagenta(const QColor& c) { return c.red() > 245 && c.green() < 10 && c.blue() > 245; }

  GlSweep3D frames;
};

TEST_F(GlSweep3DWithOutlinesTest, OutlinesOnTheirFramesShowInEveryModeWithAndWithoutOit) {
  for (const RenderMode3d mode : {RenderMode3d::Original, RenderMode3d::MaskZeroImagePixels, RenderMode3d::TransferFunction})
    for (const bool withOit : {true, false})
      for (const double elevation : {20.0, -20.0}) {
        SCOPED_TRACE(testing::Message() << sweepRenderModeName(mode) << (withOit ? ", OIT" : ", no OIT") << ", camera at "
                                        << elevation << " degrees");
        auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(200)}});
        sweep->setFrameGeometry(middleFanOfDisplayFrames(*sweep));
        optionsOf(*sweep, mode);
        useRampOverTheByteRange(*sweep, 1.0);
        GlFanWireframe wireframe(*sweep);
        renderFramesThenOutline(*sweep, wireframe, withOit, elevation);
        const Eigen::Matrix4d framePose = sweep->matrix(0);
        for (const double edgeX : {-10.0, 10.0}) {
          const Eigen::Vector3d edge = (framePose * Eigen::Vector4d(edgeX, 0, 0, 1)).head<3>();
          EXPECT_TRUE(isMagenta(outlineColorAt(edge))) << "edge at " << edgeX;
        }
        // The frame itself is still drawn beside the outline.
        EXPECT_GT(redAt((framePose * Eigen::Vector4d(0, 0, 0, 1)).head<3>()), 100);
        view.removeObject(&wireframe);
      }
}

TEST_F(GlSweep3DWithOutlinesTest, TranslucentFramesTintOutlinesBehindThemAndNotThoseInFront) {
  // A frame of value 200 under a ramp of full alpha: straight grey 200 at opacity 200 / 255.
  // Without order-independent blending the outline drawn later cannot be blended under the
  // frame: it shows over it, but is never hidden.
  const double opacity = 200.0 / 255.0;
  struct Case {
    const char* name;
    double outlineY;  // the camera looks along +y
    bool withOit;
    bool tinted;
  };
  const Case cases[] = {
      {"outline behind the frame", 10, true, true},
      {"outline in front of the frame", -10, true, false},
      {"outline behind the frame, no OIT", 10, false, false},
      {"outline in front of the frame, no OIT", -10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sweep = makeDisplaySweep({{facingCamera({0, 0, 0}), constantValue(200)}});
    optionsOf(*sweep, RenderMode3d::TransferFunction);
    useRampOverTheByteRange(*sweep, 1.0);
    GlFanGeometry outline(middleFanOfDisplayFrames(*sweep));
    outline.setColor(Eigen::Vector4d(1, 0, 1, 1));
    const Eigen::Matrix4d outlinePose = facingCamera({0, c.outlineY, 0});
    outline.setMatrix(outlinePose);
    renderFramesThenOutline(*sweep, outline, c.withOit, 20);
    const QColor color = outlineColorAt((outlinePose * Eigen::Vector4d(-10, 0, 0, 1)).head<3>());
    if (c.tinted) {
      EXPECT_NEAR(color.red(), 200 * opacity + 255 * (1 - opacity), 3);
      EXPECT_NEAR(color.green(), 200 * opacity, 3);
    } else {
      EXPECT_TRUE(isMagenta(color)) << color.red() << " " << color.green() << " " << color.blue();
    }
    view.removeObject(&outline);
  }
}

TEST(GlSweep3DOrderTest, LastFramesOfTheOrderAreDrawn) {
  // 100 frames stepping away from a camera that looks along +y from y = -300.
  std::vector<DisplayFrame> frames;
  for (int i = 0; i < 100; ++i)
    frames.push_back({facingCamera({0, double(i), 0}), constantValue(1)});
  auto sweep = makeDisplaySweep(frames);
  Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
  camera.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;  // eye x, y, z to world x, z, -y
  camera.block<3, 1>(0, 3) = Eigen::Vector3d(0, -300, 0);

  struct Case {
    RenderMode3d mode;
    int maxFrames;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {RenderMode3d::Original, 10, {90, 91, 92, 93, 94, 95, 96, 97, 98, 99}},
      {RenderMode3d::MaskZeroImagePixels, 3, {97, 98, 99}},
      {RenderMode3d::TransferFunction, 10, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {RenderMode3d::TransferFunction, 2, {1, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GlSweep3D::drawOrder(*sweep, camera, c.mode, c.maxFrames), c.expected) << "mode " << int(c.mode);
  for (int maxFrames : {0, -1, 100, 200})
    EXPECT_EQ(GlSweep3D::drawOrder(*sweep, camera, RenderMode3d::Original, maxFrames).size(), 100u) << maxFrames;
}

TEST(GlSweep3DOrderTest, OrderIndependentBlendingCountsTheFramesToDraw) {
  std::vector<DisplayFrame> frames(300, DisplayFrame{Eigen::Matrix4d::Identity(), constantValue(1)});
  auto sweep = makeDisplaySweep(frames);
  GlSweep3D object;
  EXPECT_EQ(object.framesToDraw(*sweep), 300);
  sweep->setSelection(Selection::fromFirstLastSkip(0, 249, 0));
  EXPECT_EQ(object.framesToDraw(*sweep), 250);
  object.showUnselectedFrames = true;
  EXPECT_EQ(object.framesToDraw(*sweep), 300);
  object.maxFrames = 10;
  EXPECT_EQ(object.framesToDraw(*sweep), 10);
}

}  // namespace
}  // namespace Velkaron::US

