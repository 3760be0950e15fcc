/*
 * Exercises the handler that puts ultrasound sweeps into 2D slices and 3D views, first on its own
 * and then through a whole display. The direct tests call show and hide by hand and compare what
 * the views hold with the record that displayInfo returns for the sweep. The last two tests
 * register the handler with the factory, hand data to a DisplayWidgetMulti and inspect the views
 * it fills. Lifetimes matter throughout: sweeps are destroyed while views still exist, and a
 * registered handler is unregistered only after its display is gone.
 */
#include "sdk/core/Log.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DataDisplayHandlerFactory.h"
#include "sdk/gui/DisplayBase.h"
#include "sdk/gui/DisplayOptions2dWidget.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/GlSweep3D.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/display/SweepDisplayOptions3dWidget.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Velkaron::US {
namespace {

// Frames of 8 x 6 pixels, 1.0 apart. The name "phantom" is part of the warning text that the
// empty-selection test matches, so the two must change together.
std::unique_ptr<UltrasoundSweep> handlerSweep(int frames) {
  return Testing::makeStackedSweep(frames, 8, 6, 1.0, "phantom");
}

/// A slice view that is no 2D view.
class PlainSliceView : public GUI::View, public GUI::SliceView {
public:
  // With no GlView to offer, this view can take a sweep only through slice(), which separates the
  // plain slice path from the one for ImageView2D.
  GlView* glView() override { return nullptr; }
  DataList visibleData() const override { return {}; }
  GlSlice& slice() override { return m_slice; }

private:
  // Owned by the view and handed out by reference, so a test reads back the same slice the handler
  // wrote to.
  GlSlice m_slice;
};

/// Counts the redraws it is asked for.
class CountingDisplay : public GUI::DisplayBase {
public:
  // Starts at zero and is raised once per call, so a test can tell one redraw from several.
  int updates = 0;
  void updateViews() override { ++updates; }
};

// Compares addresses only and does not look into the object, so two renderers of the same sweep
// would count as different.
bool holdsObject(const GlView& view, const GlObject* object) {
  return std::find(view.objects().begin(), view.objects().end(), object) != view.objects().end();
}

using SweepDisplayHandlerTest = Velkaron::Testing::GuiTest;

TEST_F(SweepDisplayHandlerTest, HandlesSweepsWithFramesThatAreNoVolumeSets) {
  SweepDisplayHandler handler;
  // The capture has to exist before the first call, because the test checks both that the early
  // refusals log nothing and that the volumetric one logs a warning.
  Log::Capture log;
  EXPECT_FALSE(handler.handlesType(nullptr));
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(2, 2)));
  EXPECT_FALSE(handler.handlesType(&plain));
  // A sweep without frames is refused although its type is right.
  UltrasoundSweep empty;
  EXPECT_FALSE(handler.handlesType(&empty));
  EXPECT_EQ(log.entries().size(), 0u) << "refused silently";
  EXPECT_TRUE(handler.handlesType(handlerSweep(2).get()));

  UltrasoundSweep volumes;
  // Images with a depth of 3 turn the container into a volume set, even though its class is still
  // UltrasoundSweep. The assertion on the kind makes sure that the refusal below has this cause.
  for (int i = 0; i < 2; ++i)
    volumes.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(2, 2, 3)));
  ASSERT_EQ(volumes.kind(), Data::Kind::VolumeSet);
  EXPECT_FALSE(handler.handlesType(&volumes));
  EXPECT_EQ(log.count(Log::Warning, "US.SweepDisplayHandler",
                      "SweepDisplayHandler does not handle volumetric sweep containers (VOLUMESET)."),
            1u);
}

TEST_F(SweepDisplayHandlerTest, ShowsInSlicesOnceAndSharesOneRendererBetween3dViews) {
  // Views outlive the handler and the sweep, as in a display (which reports deleted views).
  ImageView2D mpr(Slice::Axial);
  PlainSliceView sliceView;
  GlVolumeView first;
  GlVolumeView second;
  SweepDisplayHandler handler;
  auto sweep = handlerSweep(3);
  // The list names the base pointer type because the four addresses have different types, from
  // which no common element type could be deduced.
  for (GUI::View* view : std::initializer_list<GUI::View*>{&mpr, &sliceView, &first, &second})
    EXPECT_TRUE(handler.canBeShownInView(sweep.get(), *view));
  EXPECT_FALSE(handler.canBeShownInView(nullptr, mpr));

  // The second call must find the sweep already in the slice: the size below stays 1 instead of
  // growing to 2.
  handler.show(sweep.get(), mpr);
  handler.show(sweep.get(), mpr);
  ASSERT_EQ(mpr.slice().data().size(), 1u);
  // The second half of a slice entry points to the display options. An ImageView2D supplies its
  // own for the sweep, while the plain slice view falls back on those stored with the sweep.
  EXPECT_EQ(mpr.slice().data()[0].second, &mpr.displayOptions(sweep.get())) << "the view's own options";
  handler.show(sweep.get(), sliceView);
  ASSERT_EQ(sliceView.slice().data().size(), 1u);
  EXPECT_EQ(sliceView.slice().data()[0].second, sweep->components().get<DisplayOptions2d>()) << "the sweep's options";

  handler.show(sweep.get(), first);
  handler.show(sweep.get(), second);
  // A borrowed pointer: the handler's record owns the renderer, so it is usable only as long as
  // that record exists. Both views must hold this same address.
  const GlSweep3D* renderer = handler.displayInfo(sweep.get())->renderer3d.get();
  ASSERT_TRUE(renderer);
  EXPECT_EQ(renderer->sweeps, std::vector<UltrasoundSweep*>{sweep.get()});
  EXPECT_TRUE(holdsObject(first, renderer) && holdsObject(second, renderer));
  handler.hide(sweep.get(), first);
  EXPECT_FALSE(holdsObject(first, renderer));
  EXPECT_TRUE(holdsObject(second, renderer)) << "still drawn in the other view";
  // Four views were recorded and one was hidden, which leaves the MPR view, the plain slice view
  // and the second 3D view.
  EXPECT_EQ(handler.displayInfo(sweep.get())->views.size(), 3u);

  // Hiding from a view whose slice lost the sweep some other way keeps the view recorded.
  mpr.slice().setData({});
  handler.hide(sweep.get(), mpr);
  EXPECT_TRUE(handler.displayInfo(sweep.get())->views.count(&mpr));

  // Called by hand while the view still exists, to test the clean-up of the record without
  // depending on a display to report the deletion.
  handler.onViewDeleted(second);
  EXPECT_FALSE(handler.displayInfo(sweep.get())->views.count(&second));
}

TEST_F(SweepDisplayHandlerTest, EmptySelectionIsReportedInA3dViewAndTheRendererAddedAnyway) {
  GlVolumeView view;
  SweepDisplayHandler handler;
  auto sweep = handlerSweep(2);
  // A default-constructed selection holds no frames, so there is nothing to draw although the
  // sweep itself has two.
  sweep->setSelection(Selection());
  Log::Capture log;
  handler.show(sweep.get(), view);
  EXPECT_EQ(log.count(Log::Warning, "US.SweepDisplayHandler",
                      "Sweep 'phantom' was added to a 3D view but will not be visible due to an empty Selection."),
            1u);
  EXPECT_EQ(view.objects().size(), 1u);
}

TEST_F(SweepDisplayHandlerTest, DeletedSweepLeavesEvery3dViewAndItsRecord) {
  GlVolumeView view;
  SweepDisplayHandler handler;
  auto sweep = handlerSweep(2);
  // Kept only as a lookup key. After the reset it points to a destroyed sweep and must not be
  // dereferenced.
  const Data* address = sweep.get();
  handler.show(sweep.get(), view);
  ASSERT_EQ(view.objects().size(), 1u);
  // Nobody calls hide here: destroying the sweep is by itself enough to take the renderer out of
  // the view and drop the record.
  sweep.reset();
  EXPECT_TRUE(view.objects().empty()) << "no view keeps a destroyed renderer";
  EXPECT_EQ(handler.displayInfo(address), nullptr);
}

TEST_F(SweepDisplayHandlerTest, OptionsWidgetsPerViewKind) {
  CountingDisplay display;
  ImageView2D mpr(Slice::Axial);
  PlainSliceView sliceView;
  GlVolumeView volumeView;
  SweepDisplayHandler handler;
  auto sweep = handlerSweep(2);
  EXPECT_EQ(handler.createDisplayOptionsWidget(sweep.get(), display, mpr), nullptr) << "not shown there yet";
  for (GUI::View* view : std::initializer_list<GUI::View*>{&mpr, &sliceView, &volumeView})
    handler.show(sweep.get(), *view);

  // The handler returns a raw pointer without a parent taking it over, so the test owns the widget
  // and deletes it.
  std::unique_ptr<QWidget> widget2d(handler.createDisplayOptionsWidget(sweep.get(), display, mpr));
  auto* options2d = dynamic_cast<DisplayOptions2dWidget*>(widget2d.get());
  ASSERT_TRUE(options2d);
  EXPECT_EQ(options2d->displayOptions(), &mpr.displayOptions(sweep.get()));
  EXPECT_EQ(handler.createDisplayOptionsWidget(sweep.get(), display, sliceView), nullptr);

  // Set before the widget is created, so that index 1 below proves that the widget reads the
  // stored mode rather than starting at its first entry.
  sweep->components().getOrCreate<SweepDisplayOptions>(*sweep)->renderMode3d =
      SweepDisplayOptions::RenderMode3d::MaskZeroImagePixels;
  std::unique_ptr<QWidget> widget3d(handler.createDisplayOptionsWidget(sweep.get(), display, volumeView));
  auto* options3d = dynamic_cast<SweepDisplayOptions3dWidget*>(widget3d.get());
  ASSERT_TRUE(options3d);
  EXPECT_EQ(options3d->renderModeBox()->currentIndex(), 1);
  EXPECT_EQ(options3d->renderModeBox()->itemText(2), "Transfer Function");
  EXPECT_FALSE(options3d->transferFunctionWidget()->isEnabled());
  // One change of index has three effects checked below: the transfer function controls are
  // enabled, the option is written to the sweep's component, and the display is redrawn once.
  // Creating the widgets must not redraw, or the count would exceed 1.
  options3d->renderModeBox()->setCurrentIndex(2);
  EXPECT_TRUE(options3d->transferFunctionWidget()->isEnabled());
  EXPECT_EQ(sweep->components().get<SweepDisplayOptions>()->renderMode3d.value(),
            SweepDisplayOptions::RenderMode3d::TransferFunction);
  EXPECT_EQ(options3d->transferFunctionWidget()->dataOptions(), sweep->components().get<DisplayOptions3d>());
  EXPECT_EQ(display.updates, 1);
  options3d->renderModeBox()->clear();  // index -1 leaves the option
  EXPECT_EQ(sweep->components().get<SweepDisplayOptions>()->renderMode3d.value(),
            SweepDisplayOptions::RenderMode3d::TransferFunction);
}

TEST_F(SweepDisplayHandlerTest, DisplayShowsASweepThroughTheRegisteredHandler) {
  // The registration outlives this test unless it is undone, hence the unregisterHandler call at
  // the end. The inner block destroys the display before that call.
  ASSERT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.SweepDisplayHandler",
                                                         [] { return std::make_unique<SweepDisplayHandler>(); }));
  {
    // Recorded in tracker coordinates, about two metres from the origin.
    Testing::SyntheticSweepSpec spec;
    spec.width = 8;
    spec.height = 6;
    // Three parallel frames at z = -1949, -1948 and -1947. A camera left looking at the origin
    // would miss them by far.
    for (int i = 0; i < 3; ++i)
      spec.poses.push_back(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-190, -98, -1949 + i)));
    auto sweep = Testing::makeSyntheticSweep(std::move(spec));
    DisplayWidgetMulti display;
    ViewGroup* group = display.addViewGroup();
    display.setData({sweep.get()});
    ImageView3D* volumeView = group->volumeViews()[0];
    ASSERT_EQ(volumeView->objects().size(), 1u);
    EXPECT_TRUE(dynamic_cast<GlSweep3D*>(volumeView->objects()[0]));
    // The 3D view looks at the sweep, from far enough to see all of it.
    const Geometry::AlignedBox bounds = sweep->bounds();
    EXPECT_LT((volumeView->sceneCenter() - bounds.center()).norm(), 1e-6) << volumeView->sceneCenter().transpose();
    // Half the box's diagonal is the radius of the sphere around it, so the camera must stand
    // outside that sphere. The upper limit of ten diagonals keeps the sweep from shrinking to a
    // speck.
    EXPECT_GT(volumeView->cameraDistance(), bounds.extent().norm() / 2);
    EXPECT_LT(volumeView->cameraDistance(), 10 * bounds.extent().norm());
    for (ImageView2D* view : group->mprViews())
      EXPECT_TRUE(view->slice().contains(sweep.get()));
    EXPECT_EQ(display.dataViews(sweep.get()).size(), 5u);
    // The sweep goes while the display still shows it, so the views must let go of it by
    // themselves.
    sweep.reset();
    EXPECT_TRUE(volumeView->objects().empty());
    EXPECT_TRUE(group->visibleData().empty());
  }
  DataDisplayHandlerFactory::unregisterHandler("Test.SweepDisplayHandler");
}

// A sweep and a CT opened together: the 3D view frames both (all of the CT's box within the
// view) and sees the frames at an angle. (A sweep of horizontal frames was seen edge-on, as
// streaks, from the front.)
TEST_F(SweepDisplayHandlerTest, ASweepAndACtOpenFramedWithTheFramesSeenAtAnAngle) {
  ASSERT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.SweepDisplayHandler",
                                                         [] { return std::make_unique<SweepDisplayHandler>(); }));
  {
    auto sweep = Testing::makeStackedSweep(10, 40, 30, 2.0, "horizontal frames");  // 20 x 15 mm, z = 0 .. 18
    auto image = std::make_unique<TypedImage<int16_t>>(50, 40, 40);
    image->fill(60);
    image->setSpacing(Eigen::Vector3d::Ones(), true);
    SharedImageSet ct;
    ct.add(std::make_shared<SharedImage>(std::move(image)));
    ct.setModality(Data::Modality::CT);
    // Moves the CT's centre to z = 9, the middle of the sweep's range 0 to 18, so that both share
    // a centre and the larger CT decides the framing.
    ct.setMatrixToWorld(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 9)));
    DisplayWidgetMulti display;
    ViewGroup* group = display.addViewGroup();
    display.setData({sweep.get(), &ct});
    ImageView3D& view = *group->volumeViews()[0];
    // The limits 160 and 120 in the corner check are this size, so they have to change with it.
    view.resize(160, 120);
    view.render();
    for (int corner = 0; corner < 8; ++corner) {
      // The three bits of the index choose the side along x, y and z. Corner 5, binary 101, is
      // (25, -20, 29): half of 50, minus half of 40, and 9 + 20.
      const Eigen::Vector3d world((corner & 1) ? 25 : -25, (corner & 2) ? 20 : -20, 9 + ((corner & 4) ? 20 : -20));
      const Eigen::Vector3d window = view.viewState().project(world);
      EXPECT_TRUE(window.x() >= 0 && window.x() <= 160 && window.y() >= 0 && window.y() <= 120)
          << "CT corner " << world.transpose() << " at " << window.transpose();
    }
    // The frames' normal is world z: the view looks at them at least 20 degrees off edge-on.
    const Eigen::Vector3d looking = (view.sceneCenter() - view.cameraPosition()).normalized();
    // For a unit vector, the size of its z component is the sine of the angle to the frames'
    // plane: 0 is edge-on, 1 is face-on. The threshold is about 0.34, and the absolute value
    // accepts a view from either side.
    EXPECT_GE(std::abs(looking.z()), std::sin(20.0 * std::numbers::pi / 180.0)) << looking.transpose();
  }
  DataDisplayHandlerFactory::unregisterHandler("Test.SweepDisplayHandler");
}

}  // namespace
}  // namespace Velkaron::US
