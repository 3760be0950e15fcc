#include "us/display/SweepDisplayDataController.h"

#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron::US {

namespace {

/// A fan outline shows while its sweep carries more than this share of the view's blend.
constexpr double kFanOutlineBlendShare = 0.9;

UltrasoundSweep* sweepShownIn(const ImageView2D& view) {
  return view.visibleData().getFirst<UltrasoundSweep>();
}

bool displayListsSweep(const DataList& list, const UltrasoundSweep* sweep) {
  return std::find(list.begin(), list.end(), sweep) != list.end();
}

/// Gives `ruler` the sweep's focus frame: pose, metadata, descriptor and fan. False when the
/// sweep has no frame to measure (no frames, or a fan without a usable image descriptor).
bool placeRulerOnFocusFrame(GlUltrasoundRuler& ruler, UltrasoundSweep& sweep) {
  try {
    ruler.setSweep(&sweep);
  } catch (const std::runtime_error&) {
    ruler.setSweep(nullptr);
  }
  return ruler.imageDescriptor() != nullptr;
}

/// The share of `sweep` in what `view` shows of its first two data: the view mixes the
/// second over the first by its blend factor f, so the first weighs 1 - f and the second f.
double sweepBlendShare(const ImageView2D& view, const UltrasoundSweep& sweep) {
  const DataList shown = view.visibleData();
  return shown[0] == &sweep ? 1.0 - view.blendFactor() : view.blendFactor();
}

/// The pose of a fan outline: in an MPR view (world coordinates) the focus frame's pose; a
/// frame view's world is the frame's own image coordinates already.
Eigen::Matrix4d fanOutlinePose(const ImageView2D& view, const UltrasoundSweep& sweep) {
  return view.isMpr() ? sweep.matrix() : Eigen::Matrix4d::Identity();
}

}  // namespace

std::vector<GlView*> SweepDisplayDataController::displayViews() const {
  MainWindowBase* window = mainWindowBase();
  return window && window->display() ? window->display()->views() : std::vector<GlView*>{};
}

SweepDisplayDataController::OverlayViews SweepDisplayDataController::overlayViews() const {
  OverlayViews views;
  for (ViewGroup* group : viewGroups())
    if (UltrasoundSweep* sweep = group->visibleData().getFirst<UltrasoundSweep>(); sweep && !group->mprViews().empty())
      views[group->mprViews().front()] = sweep;
  for (GlView* view : displayViews())
    if (auto* view2D = qobject_cast<ImageView2D*>(view))
      if (UltrasoundSweep* sweep = sweepShownIn(*view2D))
        views[view2D] = sweep;
  return views;
}

void SweepDisplayDataController::createRulers() {
  for (const auto& [view, sweep] : overlayViews()) {
    auto ruler = std::make_unique<GlUltrasoundRuler>();
    ruler->setDrawOnRightSide(m_rulerOnRightSide);
    placeRulerOnFocusFrame(*ruler, *sweep);
    ruler->setRenderOrientationIndicator(true);
    ruler->setVisible(false);
    view->addObject(ruler.get());
    m_rulers[view] = std::move(ruler);
  }
}

void SweepDisplayDataController::clearRulers() {
  m_rulers.clear();  // a destroyed object leaves every view it was drawn in
}

void SweepDisplayDataController::updateRuler() {
  for (auto& [view, ruler] : m_rulers) {
    UltrasoundSweep* sweep = sweepShownIn(*view);
    if (!sweep)
      continue;
    const bool placed = placeRulerOnFocusFrame(*ruler, *sweep);
    const bool hidden = !sweepOptions(*sweep).rulerVisible || (view->isMpr() && !checkMprRulerVisible(sweep, &view->slice()));
    ruler->setVisible(placed && !hidden);
  }
}

bool SweepDisplayDataController::checkMprRulerVisible(UltrasoundSweep* sweep, GlSlice* slice) const {
  if (!sweep || !slice)
    return false;
  const SweepDisplayOptions& options = sweepOptions(*sweep);
  DisplayWidgetMulti* display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  if (!options.rulerVisible || !options.linkMPR || !display || !displayListsSweep(display->data(), sweep))
    return false;
  for (GlSliceRenderer* renderer : slice->renderers())
    if (const auto* sweepRenderer = dynamic_cast<const GlSliceRendererSweep*>(renderer))
      return sweepRenderer->isOriginalPlane(slice->slice(), sweep->matrix(), nullptr);
  return false;
}

void SweepDisplayDataController::mprViewChanged(UltrasoundSweep* sweep, GlSlice* slice) {
  if (!sweep || !sweepOptions(*sweep).rulerVisible)
    return;
  for (auto& [view, ruler] : m_rulers)
    if (&view->slice() == slice && sweepShownIn(*view) == sweep)
      ruler->setVisible(checkMprRulerVisible(sweep, slice));
}

void SweepDisplayDataController::forgetRulerOptions(const SweepDisplayOptions* options) {
  // The rulers read the options while they draw; a ruler left with a deleted sweep's options
  // until the next rebuild draws nothing instead.
  for (auto& [view, ruler] : m_rulers)
    if (ruler->sweepDisplayOptions() == options) {
      ruler->setSweep(nullptr);
      ruler->setVisible(false);
    }
}

void SweepDisplayDataController::connectToMprSlices(ViewGroup& group, UltrasoundSweep* sweep) {
  for (ImageView2D* view : group.mprViews())
    if (view->slice().isMpr())
      view->slice().signalChanged.connect(this, [this, sweep](GlSlice* slice) {
        // A deleted sweep leaves the slice (which tells of it) before it is gone.
        if (slice->contains(sweep))
          mprViewChanged(sweep, slice);
      });
}

void SweepDisplayDataController::createFanGeometries() {
  for (const auto& [view, sweep] : overlayViews()) {
    if (sweep->size() == 0)
      continue;  // no frame, no fan
    std::unique_ptr<GlFanGeometry> fan;
    try {
      fan = std::make_unique<GlFanGeometry>(sweep->frameGeometry());
    } catch (const std::runtime_error&) {
      continue;  // a geometry without a usable image descriptor has no outline to draw
    }
    fan->setVisible(false);
    updateFanStyle(fan.get());
    view->addObject(fan.get());
    m_fanGeometries[view] = std::move(fan);
  }
}

void SweepDisplayDataController::clearFanGeometries() {
  m_fanGeometries.clear();  // a destroyed object leaves every view it was drawn in
}

void SweepDisplayDataController::updateFanGeometry(bool updatePoints) {
  for (auto& [view, fan] : m_fanGeometries) {
    UltrasoundSweep* sweep = sweepShownIn(*view);
    if (!sweep || sweep->size() == 0) {
      fan->setVisible(false);
      continue;
    }
    if (updatePoints) {
      try {
        fan->updatePoints(sweep->frameGeometry());
      } catch (const std::runtime_error&) {
        // The outline keeps the last geometry it could show.
      }
    }
    fan->setMatrix(fanOutlinePose(*view, *sweep));
  }
  onBlendFactorChanged();
}

void SweepDisplayDataController::onBlendFactorChanged() {
  const OverlayViews views = overlayViews();
  for (auto& [view, fan] : m_fanGeometries) {
    const auto entry = views.find(view);
    if (entry == views.end() || !sweepOptions(*entry->second).linkMPR)
      continue;
    if (view->visibleData().size() < 2)
      fan->setVisible(false);
    else
      fan->setVisible(sweepBlendShare(*view, *entry->second) > kFanOutlineBlendShare);
  }
}

void SweepDisplayDataController::updateFanStyle(GlFanGeometry* fan) const {
  if (!fan)
    return;
  fan->setColor(Eigen::Vector3d(m_fanColour.head<3>()));
  fan->setAlpha(m_fanColour[3]);
  fan->setLineWidth(m_fanLineWidth);
}

void SweepDisplayDataController::setFanStyle(const Eigen::Vector4d& colour, float lineWidth) {
  m_fanColour = colour;
  m_fanLineWidth = lineWidth;
  for (auto& [view, fan] : m_fanGeometries)
    updateFanStyle(fan.get());
}

void SweepDisplayDataController::dropOverlaysOf(ImageView2D* view) {
  // Destroyed overlays leave the view, so a view that comes back has nothing of them drawn.
  m_rulers.erase(view);
  m_fanGeometries.erase(view);
}

void SweepDisplayDataController::connectToBlendFactors() {
  for (ViewGroup* group : viewGroups())
    if (!group->mprViews().empty())
      connect(group->mprViews().front(), &ImageView2D::blendFactorChanged, this,
              &SweepDisplayDataController::onBlendFactorChanged);
}

}  // namespace Velkaron::US
