#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/gui/FusionWidget.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/display/SweepDisplayPanelTestSupport.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/display/USPluginSettings.h"
#include "us/geometry/FanMask.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/scanconversion/GlFanGeometry.h"

#include <QComboBox>
#include <QImage>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace Velkaron::US {
namespace {

/// A 40 mm cube of 1 mm voxels, standing in for a CT the sweep is blended with.
std::unique_ptr<SharedImageSet> overlayTestVolume() {
  auto image = std::make_unique<TypedImage<unsigned char>>(40, 40, 40);
  image->fill(100);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setName("overlay volume");
  return volume;
}

template <typename Overlay>
size_t overlaysDrawnIn(const GlView& view) {
  return size_t(std::count_if(view.objects().begin(), view.objects().end(),
                              [](GlObject* object) { return dynamic_cast<Overlay*>(object) != nullptr; }));
}

/// The panel over a sweep whose MPR views draw it with the sweep renderer, as in the
/// workstation, and a volume that can be shown with it.
class SweepDisplayOverlaysTest : public Testing::SweepDisplayPanelTest {
protected:
  static void SetUpTestSuite() {
    SweepDisplayPanelTest::SetUpTestSuite();
    overlayTestShaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(overlayTestShaders().get());
  }
  static void TearDownTestSuite() { overlayTestShaders().reset(); }
  void SetUp() override {
    m_sweepRenderer = RendererFactory::registerRenderer([](bool) { return std::make_unique<GlSliceRendererSweep>(); });
    SweepDisplayPanelTest::SetUp();
    volume = static_cast<SharedImageSet*>(window.addData(overlayTestVolume()));
    sweep->setFocus(0);  // overlays follow the focus frame
  }
  void TearDown() override {
    SweepDisplayPanelTest::TearDown();
    RendererFactory::unregisterRenderer(m_sweepRenderer);
  }
  /// The display shows `data` in this order; the panel hears of it.
  void show(const DataList& data) {
    window.setSelectedData(data);
    window.display()->setData({});
    window.display()->setData(data);
    panel->onVisibleDataChanged(data);
  }
  GlUltrasoundRuler* rulerIn(ImageView2D& view) const {
    const auto ruler = panel->rulers().find(&view);
    return ruler == panel->rulers().end() ? nullptr : ruler->second.get();
  }
  GlFanGeometry* fanIn(ImageView2D& view) const {
    const auto fan = panel->fanGeometries().find(&view);
    return fan == panel->fanGeometries().end() ? nullptr : fan->second.get();
  }
  ImageView2D& frameView() const { return *window.display()->view2D(0); }

  SharedImageSet* volume = nullptr;

private:
  /// The MPR views draw the sweep with the plug-in's shaders.
  static std::unique_ptr<Repository_VelkaronUS>& overlayTestShaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }
  int m_sweepRenderer = -1;
};

TEST_F(SweepDisplayOverlaysTest, OverlayViewsAreTheFirstMprViewOfAGroupAndEveryViewShowingTheSweep) {
  show({volume});
  ASSERT_FALSE(mpr(0).visibleData().getFirst<UltrasoundSweep>());
  EXPECT_TRUE(panel->overlayViews().empty()) << "no sweep shown";
  EXPECT_TRUE(panel->fanGeometries().empty());

  show({sweep, volume});
  const SweepDisplayDataController::OverlayViews views = panel->overlayViews();
  const SweepDisplayDataController::OverlayViews expected = {
      {&frameView(), sweep}, {&mpr(0), sweep}, {&mpr(1), sweep}, {&mpr(2), sweep}};
  EXPECT_EQ(views, expected);

  // One outline per view, however often the visible data change: the first MPR view is both
  // its group's first MPR view and a 2D view showing the sweep.
  show({sweep, volume});
  ASSERT_EQ(panel->fanGeometries().size(), 4u);
  ASSERT_EQ(panel->rulers().size(), 4u);
  for (const auto& [view, overlaySweep] : views) {
    EXPECT_EQ(overlaysDrawnIn<GlFanGeometry>(*view), 1u);
    EXPECT_EQ(overlaysDrawnIn<GlUltrasoundRuler>(*view), 1u);
    ASSERT_TRUE(rulerIn(*view));
    EXPECT_TRUE(rulerIn(*view)->renderOrientationIndicator());
    const GlFanGeometry* fan = fanIn(*view);
    ASSERT_TRUE(fan);
    EXPECT_TRUE(fan->color().isApprox(Eigen::Vector4d(1, 0, 1, 1)));
    EXPECT_EQ(fan->lineWidth(), 1.0);
  }
}

TEST_F(SweepDisplayOverlaysTest, FanOutlineOfALinkedSweepShowsWhileTheSweepDominatesTheBlend) {
  show({sweep, volume});
  panel->linkButton()->setChecked(true);
  // The view mixes its second data over its first by the blend factor f: the first weighs
  // 1 - f, the second f. The outline shows while the sweep weighs more than 0.9.
  struct BlendCase {
    const char* name;
    bool sweepFirst;
    double blendFactor;
    bool shown;
  };
  const BlendCase cases[] = {
      {"sweep first, weighs 0.95", true, 0.05, true},
      {"sweep first, weighs 0.85", true, 0.15, false},
      {"sweep second, weighs 0.05", false, 0.05, false},
      {"sweep second, weighs 0.95", false, 0.95, true},
  };
  for (const BlendCase& blend : cases) {
    SCOPED_TRACE(blend.name);
    show(blend.sweepFirst ? DataList{sweep, volume} : DataList{volume, sweep});
    ASSERT_EQ(mpr(0).visibleData()[blend.sweepFirst ? 0 : 1], sweep);
    ASSERT_TRUE(fanIn(mpr(0)));
    EXPECT_FALSE(fanIn(mpr(0))->isVisible()) << "created hidden";
    mpr(0).setBlendFactor(blend.blendFactor);
    EXPECT_EQ(fanIn(mpr(0))->isVisible(), blend.shown);
    mpr(0).setBlendFactor(0.5);
    EXPECT_FALSE(fanIn(mpr(0))->isVisible());
  }

  // Alone in the view the sweep has nothing to be blended with: no outline.
  show({sweep});
  mpr(0).setBlendFactor(0.05);
  EXPECT_FALSE(fanIn(mpr(0))->isVisible());
}

TEST_F(SweepDisplayOverlaysTest, FanOutlineOfAnUnlinkedSweepKeepsItsVisibility) {
  show({sweep, volume});
  ASSERT_FALSE(sweep->components().get<SweepDisplayOptions>()->linkMPR);
  fanIn(mpr(0))->setVisible(true);
  fanIn(mpr(1))->setVisible(false);
  mpr(0).setBlendFactor(0.6);
  EXPECT_TRUE(fanIn(mpr(0))->isVisible());
  mpr(0).setBlendFactor(0.05);
  EXPECT_FALSE(fanIn(mpr(1))->isVisible());
}

TEST_F(SweepDisplayOverlaysTest, FanOutlineFollowsTheFocusFrameAndTheFan) {
  show({sweep, volume});
  panel->linkButton()->setChecked(true);
  sweep->setFocus(7);
  EXPECT_TRUE(fanIn(mpr(0))->matrix().isApprox(sweep->matrix(7))) << "MPR views draw in world coordinates";
  EXPECT_TRUE(fanIn(frameView())->matrix().isIdentity()) << "a frame view's world is the frame";

  auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  narrow->setOffset(Eigen::Vector2d(49.5, 10));
  narrow->setWidth(20);
  narrow->setDepth(30);
  sweep->setFrameGeometry(std::move(narrow));
  auto* shown = dynamic_cast<const FrameGeometryLinear*>(&fanIn(mpr(0))->imageGeometry());
  ASSERT_TRUE(shown);
  EXPECT_DOUBLE_EQ(shown->width(), 10.0) << "20 pixels of 0.5 mm";
  ASSERT_TRUE(rulerIn(frameView())->frameGeometry());
  EXPECT_DOUBLE_EQ(rulerIn(frameView())->frameGeometry()->depth(), 15.0) << "the ruler measures the new fan";

  panel->setFanStyle(Eigen::Vector4d(0, 1, 0, 0.5), 3.0f);
  EXPECT_TRUE(fanIn(mpr(2))->color().isApprox(Eigen::Vector4d(0, 1, 0, 0.5)));
  EXPECT_EQ(fanIn(mpr(2))->lineWidth(), 3.0);
  show({sweep, volume});
  EXPECT_TRUE(fanIn(mpr(2))->color().isApprox(Eigen::Vector4d(0, 1, 0, 0.5))) << "kept for new outlines";
}

TEST_F(SweepDisplayOverlaysTest, RemovedViewsDeletedSweepsAndAClosedPanelLeaveNoOverlayDrawn) {
  show({sweep, volume});
  ImageView2D* extra = window.display()->addView2D();
  show({sweep, volume});
  ASSERT_TRUE(fanIn(*extra));
  ASSERT_TRUE(window.display()->removeView(extra));
  EXPECT_EQ(panel->fanGeometries().count(extra), 0u);
  EXPECT_EQ(panel->rulers().count(extra), 0u);
  EXPECT_EQ(panel->fanGeometries().size(), 4u);
  EXPECT_EQ(panel->rulers().size(), 4u);

  // Until the panel hears of the new visible data, rulers must not read a deleted sweep.
  window.removeData(sweep);
  for (const auto& [view, ruler] : panel->rulers()) {
    EXPECT_EQ(ruler->sweepDisplayOptions(), nullptr);
    EXPECT_FALSE(ruler->isVisible());
  }

  panel.reset();
  for (GlView* view : window.display()->views()) {
    EXPECT_EQ(overlaysDrawnIn<GlFanGeometry>(*view), 0u);
    EXPECT_EQ(overlaysDrawnIn<GlUltrasoundRuler>(*view), 0u);
  }
}

TEST_F(SweepDisplayOverlaysTest, RulerOfAFrameViewFollowsRulerVisibleAloneAndOfAnMprViewNeedsLinking) {
  show({sweep, volume});
  ASSERT_TRUE(panel->rulerButton()->isChecked());
  EXPECT_TRUE(rulerIn(frameView())->isVisible());
  EXPECT_FALSE(rulerIn(mpr(0))->isVisible()) << "not linked";

  panel->linkButton()->setChecked(true);
  EXPECT_TRUE(rulerIn(mpr(0))->isVisible()) << "the first linked view shows the focus frame's plane";
  EXPECT_FALSE(rulerIn(mpr(1))->isVisible()) << "across the frame";

  panel->rulerButton()->setChecked(false);
  EXPECT_FALSE(rulerIn(frameView())->isVisible());
  EXPECT_FALSE(rulerIn(mpr(0))->isVisible());
  panel->rulerButton()->setChecked(true);
  panel->linkButton()->setChecked(false);
  EXPECT_TRUE(rulerIn(frameView())->isVisible());
  EXPECT_FALSE(rulerIn(mpr(0))->isVisible());
}

TEST_F(SweepDisplayOverlaysTest, LinkedMprRulerHidesWhileThePlaneLeavesTheFocusFrame) {
  show({sweep, volume});
  panel->linkButton()->setChecked(true);
  sweep->setFocus(6);
  ASSERT_TRUE(rulerIn(mpr(0))->isVisible());
  EXPECT_TRUE(rulerIn(mpr(0))->sweepMatrix().isApprox(sweep->matrix(6)));

  const Eigen::Matrix4d onFrame = mpr(0).matrix();
  mpr(0).setMatrix(onFrame * Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 10, 0)));
  EXPECT_FALSE(rulerIn(mpr(0))->isVisible()) << "turned away";
  mpr(0).setMatrix(onFrame);
  EXPECT_TRUE(rulerIn(mpr(0))->isVisible()) << "back on the frame";
  mpr(0).setMatrix(onFrame * Velkaron::Test::translationMatrix(0, 0, 1));
  EXPECT_FALSE(rulerIn(mpr(0))->isVisible()) << "a slice beside the frame";
  sweep->setFocus(9);
  EXPECT_TRUE(rulerIn(mpr(0))->isVisible()) << "linking poses the plane on the new focus frame";
}

/// Frames 0 and 1 of 100 x 80 pixels, frame 2 of 120 x 80, side by side, with a linear fan.
std::unique_ptr<UltrasoundSweep> sweepWithAWideFrame() {
  auto mixed = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("mixed");
  for (int i = 0; i < 3; ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(i == 2 ? 120 : 100, 80);
    image->fill(50);
    image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    mixed->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(Testing::panelFramePose(i));
  }
  mixed->addTracking(std::move(tracking));
  mixed->setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Image, mixed->descriptor(0),
                                                           Eigen::Vector2d(0, -15), 30, 25, 0, true));
  return mixed;
}

TEST_F(SweepDisplayOverlaysTest, FocusFrameOfAnotherSizeRebuildsTheRuler) {
  auto* mixed = static_cast<UltrasoundSweep*>(window.addData(sweepWithAWideFrame()));
  mixed->setFocus(0);
  show({mixed});
  ASSERT_EQ(mixed->focus(), 0) << "selecting all frames keeps the focus";
  GlUltrasoundRuler& ruler = *rulerIn(frameView());
  ASSERT_TRUE(ruler.isVisible());
  ASSERT_TRUE(ruler.imageDescriptor() && ruler.frameGeometry());
  const FrameGeometry* placed = ruler.frameGeometry();
  const Eigen::Vector2d end = ruler.rulerEnd();

  mixed->setFocus(1);
  EXPECT_EQ(ruler.frameGeometry(), placed) << "a frame of the same size keeps the ruler as it was";
  EXPECT_TRUE(ruler.rulerEnd().isApprox(end));

  mixed->setFocus(2);
  EXPECT_EQ(ruler.imageDescriptor()->width(), 120);
  EXPECT_NE(ruler.frameGeometry(), placed) << "placed anew for the wider frame";
  EXPECT_TRUE(ruler.isVisible());
}

TEST_F(SweepDisplayOverlaysTest, RulersKeepTheSideTheyWereCreatedWith) {
  show({sweep, volume});
  {
    USPluginSettings stored;
    stored.rulerOnRightSide = true;
  }
  window.notifySettingsChanged();
  EXPECT_FALSE(rulerIn(frameView())->drawOnRightSide());
  show({sweep, volume});
  EXPECT_TRUE(rulerIn(frameView())->drawOnRightSide());
  EXPECT_DOUBLE_EQ(rulerIn(frameView())->rulerStart().x(), 100.0) << "the frame's right border";
}

/// Upright frames along world y over the 40 mm cube, every pixel 200 (fan or not), with a
/// narrow convex fan: most of each frame lies outside the fan.
class FusedSweepTest : public SweepDisplayOverlaysTest {
protected:
  std::unique_ptr<UltrasoundSweep> makeSweep() override {
    auto made = Testing::makeUprightSweep(true);
    for (int i = 0; i < made->size(); ++i)
      static_cast<TypedImage<unsigned char>*>(made->get(i)->mem())->fill(200);
    return made;
  }

  /// Two world points on the focus frame, on the middle row of its fan: the fan's middle, and
  /// 14 mm beside it, outside the fan but inside the frame (and the cube).
  std::pair<Eigen::Vector3d, Eigen::Vector3d> insideAndOutsideTheFan() const {
    const FanMask fan(sweep->frameGeometry());
    const ImageDescriptor& frame = sweep->descriptor(10);
    const int column = frame.width() / 2;
    std::vector<int> fanRows;
    for (int y = 0; y < frame.height(); ++y)
      if (fan.maskValue(Eigen::Vector3i(column, y, 0), {}) > 0)
        fanRows.push_back(y);
    EXPECT_FALSE(fanRows.empty());
    const int row = fanRows.empty() ? 0 : fanRows[fanRows.size() / 2];
    const int besideColumn = column + int(14.0 / frame.spacing().x());
    EXPECT_EQ(fan.maskValue(Eigen::Vector3i(besideColumn, row, 0), {}), 0);
    auto world = [&](int x) {
      const Eigen::Vector2d centred = Eigen::Vector2d(x + 0.5 - 0.5 * frame.width(), row + 0.5 - 0.5 * frame.height());
      const Eigen::Vector2d image = centred.cwiseProduct(frame.spacing().head<2>());
      return Eigen::Vector3d((sweep->matrix(10) * Eigen::Vector4d(image.x(), image.y(), 0, 1)).head<3>());
    };
    return {world(column), world(besideColumn)};
  }

  struct Plane {
    const char* name;
    Eigen::Matrix4d pose;
    Eigen::Vector3d towardsPlane;  ///< from the focus frame to the plane, along the sweep
  };
  /// The focus frame's own plane (the frame drawn as it is), and a plane across the frames
  /// through `inFan` (reconstructed between two of them).
  std::vector<Plane> planesThrough(const Eigen::Vector3d& inFan) const {
    const Eigen::Vector3d betweenFrames(0, 0.5, 0);
    Eigen::Matrix4d across = Eigen::Matrix4d::Identity();
    across.topRightCorner<3, 1>() = inFan + betweenFrames;
    return {{"the frame's own plane", sweep->matrix(10), Eigen::Vector3d::Zero()},
            {"across the frames", across, betweenFrames}};
  }

  /// The colour the view drew at a world point on its plane.
  static QColor drawnAt(ImageView2D& view, const QImage& image, const Eigen::Vector3d& world) {
    const Eigen::Vector3d window = view.viewState().project(world);
    return image.pixelColor(int(window.x()), int(window.y()));
  }
};

// Fused with the cube (grey 100 in its window), the sweep mixes in only where it has data: in
// its fan. Beside the fan, within the frames, the cube shows untouched, in the frame's own
// plane (the frame drawn as it is) and across the frames (reconstructed between two of them),
// in the views' first blend (the fusion control untouched), in "Blend" and in "Colour overlay".
// The sweep is shown first and lies over the cube all the same (the cube drawn over it was
// halved beside the fan).
TEST_F(FusedSweepTest, TheSweepIsFusedOnlyWithinItsFan) {
  sweep->setFocus(10);
  FusionWidget fusion(window.display());  // as in the workstation's tool bar, left as it opens
  show({sweep, volume});
  const auto [inFan, besideFan] = insideAndOutsideTheFan();
  ImageView2D& view = mpr(0);
  view.resize(240, 240);
  const std::pair<const char*, int> fusions[] = {
      {"the views' first blend", -1}, {"Blend", FusionWidget::Blend}, {"Colour overlay", FusionWidget::ColourOverlay}};
  for (const auto& [name, mode] : fusions) {
    SCOPED_TRACE(name);
    if (mode >= 0) {
      fusion.modeBox()->setCurrentIndex(fusion.modeBox()->findData(mode));
      fusion.apply();  // at the opacity the control opens with, 50 %
    }
    for (const Plane& plane : planesThrough(inFan)) {
      SCOPED_TRACE(plane.name);
      view.setMatrix(plane.pose);
      const QImage image = view.render();
      const QColor echo = drawnAt(view, image, inFan + plane.towardsPlane);
      if (mode == FusionWidget::ColourOverlay)
        EXPECT_GT(echo.red() - echo.blue(), 40) << "the echo in colour";
      else
        EXPECT_NEAR(echo.red(), 150, 4) << "half the cube, half the sweep";
      const QColor beside = drawnAt(view, image, besideFan + plane.towardsPlane);
      for (int channel : {beside.red(), beside.green(), beside.blue()})
        EXPECT_NEAR(channel, 100, 2) << "the cube untouched beside the fan";
    }
  }
}

}  // namespace
}  // namespace Velkaron::US
