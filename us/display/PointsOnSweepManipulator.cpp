/*
 * Shows each point of a PointsOnImage twice: as a world point in world views and as a frame point
 * in 2D slice views, where it is visible only while its frame has the focus. User input is written
 * to m_points, and the onPoints... methods then bring the displayed objects in line with it.
 * m_worldPoints, m_framePoints and m_points are matched by index, so additions and removals must
 * reach them in the same order. Separately, a volume can be resliced to the sweep's frames and
 * blended over them as a visual guide, which this class owns and must take out of the views before
 * deleting it.
 */
#include "us/display/PointsOnSweepManipulator.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Velkaron::US {

namespace {

// Compares addresses; a null object counts as not held, which covers frame points that
// exportPoints() has given away.
bool holdsInteractive(const GlView& view, const InteractiveObject* object) {
  const auto& objects = view.interactiveObjects();
  return object && std::find(objects.begin(), objects.end(), object) != objects.end();
}

bool viewShows(const GlView& view, const Data* data) {
  const DataList shown = view.visibleData();
  return std::find(shown.begin(), shown.end(), data) != shown.end();
}

void setPointIn(GlView& view, InteractiveObject* object, bool shown) {
  if (!object)
    return;
  if (shown)
    view.addInteractiveObject(object);
  else
    view.removeInteractiveObject(object);
}

}  // namespace

PointsOnSweepManipulator::PointsOnSweepManipulator(PointsOnImage& points) : m_points(points) {}

PointsOnSweepManipulator::~PointsOnSweepManipulator() {
  // The order matters: the views must let go of the guide and the frame points while these still
  // exist, because they are destroyed right after.
  hideVisualGuideInViews();
  for (FramePoint& framePoint : m_framePoints)
    removePoint(framePoint.point.get());
  m_framePoints.clear();
  m_visualGuide.reset();
}

SharedImageSet* PointsOnSweepManipulator::imageSet() const {
  return m_points.imageSet();
}

PointsOnData& PointsOnSweepManipulator::pointHandler() const {
  return m_points;
}

void PointsOnSweepManipulator::init(DisplayWidgetMulti* display) {
  PointsOnDataManipulator::init(display);
  if (SharedImageSet* set = imageSet()) {
    // Dropping an earlier connection first keeps a repeated init() on the same image set from
    // running the focus handler twice per signal.
    set->signalSelectionChanged.disconnect(this);
    set->signalSelectionChanged.connect(this, [this](Data*) { sweepFocusChanged(); });
  }
}

std::vector<GlView*> PointsOnSweepManipulator::availableViews() const {
  // The answer follows m_worldMode, so code that creates a point has to set the mode beforehand.
  return availableViews(m_worldMode ? WorldViews : FrameViews);
}

std::vector<GlView*> PointsOnSweepManipulator::availableViews(PointMode mode) const {
  std::vector<GlView*> views;
  if (!display() || !imageSet())
    return views;
  for (GlView* view : display()->dataViews(imageSet())) {
    const bool frameView = view->viewType() == GlView::SliceView2D;
    if ((mode == FrameViews && frameView) || (mode == WorldViews && isWorldView(*view)))
      views.push_back(view);
  }
  return views;
}

template <typename Rule>
void PointsOnSweepManipulator::showFramePointsWhere(Rule shown) {
  // Entries can outlive their point: exportPoints() moves the point out and leaves a null pointer
  // behind.
  for (const FramePoint& framePoint : m_framePoints)
    if (framePoint.point)
      framePoint.point->typedObject()->setVisible(shown(framePoint));
}

void PointsOnSweepManipulator::showFramePointsOfFocus(bool visible) {
  const SharedImageSet* set = imageSet();
  if (!set)
    return;
  const int focus = set->focusFrame();
  // Frame -1 marks a point on no frame and must not match a focus of -1. With the focus at 7,
  // points on frames 7, 3 and -1 come out as shown, hidden and hidden.
  showFramePointsWhere([&](const FramePoint& p) { return visible && p.frame >= 0 && p.frame == focus; });
}

void PointsOnSweepManipulator::sweepFocusChanged() {
  if (imageSet())
    showFramePointsOfFocus(true);
}

bool PointsOnSweepManipulator::firstView2DShowsSomething() const {
  const ImageView2D* view = display() ? display()->view2D(0) : nullptr;
  const SharedImageSet* shown = view ? view->imageSet() : nullptr;
  if (!shown)
    return false;
  // Both in-plane extents must reach 1, so an image of 640 by 0.5 counts as showing nothing and
  // automatic placement then picks world mode.
  const Eigen::Vector3d extent = shown->descriptor(-1).extent();
  return extent.x() >= 1.0 && extent.y() >= 1.0;
}

void PointsOnSweepManipulator::startPointCreation() {
  // The old pending point goes first and the mode is settled before the new one is created.
  // onCreatePointInteraction() later reads the same m_worldMode to decide whether the clicked
  // position is a world or an image position.
  clearPendingPoint();
  if (m_placementMode == WorldPoints)
    m_worldMode = true;
  else if (m_placementMode == FramePoints)
    m_worldMode = false;
  else if (m_placementMode == Automatic)
    m_worldMode = !firstView2DShowsSomething();
  setPendingPoint(createInteractivePoint(nullptr, true, ""));
}

void PointsOnSweepManipulator::onCreatePointInteraction(const Eigen::Vector3d& position) {
  if (!imageSet())
    return;
  // Only the data is changed here; the displayed objects are made in onPointsAdded(). An image
  // point is tied to the frame that has the focus at this moment.
  if (m_worldMode)
    m_points.addWorldPoint(position, true);
  else
    m_points.addImagePoint(position, imageSet()->focusFrame());
}

void PointsOnSweepManipulator::onMovePointInteraction(Manipulator& manipulator) {
  size_t index = 0;
  Eigen::Vector3d position;
  // World points are tried first. Otherwise the frame point is found by its manipulator, and its
  // index is also the index of the point in m_points.
  if (draggedWorldPoint(manipulator, index, position)) {
    m_points.setWorldPoint(position, index, true);
    return;
  }
  for (size_t i = 0; i < m_framePoints.size() && i < m_points.size(); ++i) {
    const FramePoint& framePoint = m_framePoints[i];
    if (framePoint.point && framePoint.point->manipulator() == &manipulator) {
      const GlPoint& point = *framePoint.point->typedObject();
      // A point on no frame is never shown, so never dragged; -1 would mean the focus frame.
      if (!point.points().empty() && framePoint.frame >= 0)
        m_points.setImagePoint(point.points().front(), framePoint.frame, i);
      return;
    }
  }
}

void PointsOnSweepManipulator::onPointsAdded(int first, int last) {
  if (!sanitizeRange(first, last, m_points.size()))
    return;
  // m_worldMode is switched around each loop so that the world objects are created in world mode
  // and the frame objects in frame mode. It ends up false whatever it was before.
  m_worldMode = true;
  for (int i = first; i <= last; ++i) {
    const Eigen::Vector3d position = m_points.worldPoint(size_t(i));
    // Objects are appended, so the new points must be the last ones in m_points: with three
    // objects present, the range 3 to 4 creates entries 3 and 4.
    m_worldPoints.push_back(createInteractivePoint(&position, false, ""));
  }
  m_worldMode = false;
  for (int i = first; i <= last; ++i) {
    const PointsOnImage::ImagePoint& imagePoint = m_points.imagePoint(size_t(i));
    m_framePoints.push_back({createInteractivePoint(&imagePoint.position, false, ""), imagePoint.frame});
  }
  // The objects were created with empty names. Names and labels are filled in only now, because
  // the range check there needs the world points to be in place.
  onPointsRenamed(first, last);
  if (imageSet())
    showFramePointsOfFocus(true);
}

void PointsOnSweepManipulator::onPointsRemoved(int first, int last) {
  // The range is checked against the displayed objects, and before the base class shortens
  // m_worldPoints.
  if (!sanitizeRange(first, last, m_worldPoints.size()))
    return;
  PointsOnDataManipulator::onPointsRemoved(first, last);
  // One past the last entry to erase, limited to the frame points present: removing 2 to 4 from
  // four entries gives 4, so entries 2 and 3 go.
  const int end = std::min(last + 1, static_cast<int>(m_framePoints.size()));
  if (first < end) {
    for (int i = first; i < end; ++i)
      removePoint(m_framePoints[size_t(i)].point.get());
    m_framePoints.erase(m_framePoints.begin() + first, m_framePoints.begin() + end);
  }
  if (display())
    display()->updateViews();
}

void PointsOnSweepManipulator::onPointsChanged(int first, int last) {
  // Frame points need the frames; a point set on no image set is left as it is shown.
  const SharedImageSet* set = imageSet();
  // The smallest of the three sizes bounds the range, so every index used below is valid in all
  // lists even while they differ in length.
  if (!set || !sanitizeRange(first, last, std::min({m_worldPoints.size(), m_framePoints.size(), m_points.size()})))
    return;
  PointsOnDataManipulator::onPointsChanged(first, last);
  for (int i = first; i <= last; ++i) {
    FramePoint& framePoint = m_framePoints[size_t(i)];
    const PointsOnImage::ImagePoint& imagePoint = m_points.imagePoint(size_t(i));
    // The frame is stored even when the point itself is gone, as later focus changes and drags
    // read it from here and not from m_points.
    framePoint.frame = imagePoint.frame;
    if (!framePoint.point)
      continue;
    GlPoint& point = *framePoint.point->typedObject();
    point.setPoints({imagePoint.position});
    // Three conditions must hold: the point lies on a frame, that frame has the focus, and the
    // point is selected.
    point.setVisible(imagePoint.frame >= 0 && imagePoint.frame == set->focusFrame() &&
                     m_points.isSelected(size_t(i)));
  }
  if (display())
    display()->updateViews();
}

void PointsOnSweepManipulator::onPointsRenamed(int first, int last) {
  if (!sanitizeRange(first, last, std::min(m_worldPoints.size(), m_points.size())))
    return;
  PointsOnDataManipulator::onPointsRenamed(first, last);
  for (int i = first; i <= last && size_t(i) < m_framePoints.size(); ++i)
    if (m_framePoints[size_t(i)].point) {
      GlPoint& point = *m_framePoints[size_t(i)].point->typedObject();
      const std::string& name = m_points.name(size_t(i));
      point.setName(name);
      point.setLabel(labelOf(size_t(i), name));
    }
}

void PointsOnSweepManipulator::setVisible(bool visible) {
  // Which frame points show depends on the focus frame: without frames there is none.
  if (!imageSet())
    return;
  PointsOnDataManipulator::setVisible(visible);
  // Showing does not reveal all frame points, only those on the focus frame; hiding applies to all
  // of them.
  showFramePointsOfFocus(visible);
}

void PointsOnSweepManipulator::setEditable(bool editable) {
  PointsOnDataManipulator::setEditable(editable);
  for (const FramePoint& framePoint : m_framePoints)
    if (framePoint.point)
      framePoint.point->typedManipulator()->setMode(editable ? PointBasedAnnotationManipulator::Edit
                                                             : PointBasedAnnotationManipulator::Off);
}

void PointsOnSweepManipulator::setPointColor(const Eigen::Vector4d& color) {
  PointsOnDataManipulator::setPointColor(color);
  for (const FramePoint& framePoint : m_framePoints)
    if (framePoint.point)
      framePoint.point->typedObject()->setColor(color);
}

void PointsOnSweepManipulator::setPointSize(double pixels) {
  PointsOnDataManipulator::setPointSize(pixels);
  for (const FramePoint& framePoint : m_framePoints)
    if (framePoint.point)
      framePoint.point->typedObject()->setPointSize(pixels);
}

void PointsOnSweepManipulator::goToPoint(int index) {
  if (index < 0 || size_t(index) >= m_worldPoints.size() || size_t(index) >= m_points.size())
    return;
  // The focus moves before the base class goes to the point. A frame beyond the end of the set is
  // ignored like a negative one.
  const int frame = m_points.imagePoint(size_t(index)).frame;
  // A point on no frame leaves the focus where it is.
  if (SharedImageSet* set = imageSet(); set && frame >= 0 && frame < set->size())
    set->setFocus(frame);
  PointsOnDataManipulator::goToPoint(index);
}

void PointsOnSweepManipulator::exportPoints(AnnotationModel* model) {
  SharedImageSet* set = imageSet();
  if (!model || !set)
    return;
  for (FramePoint& framePoint : m_framePoints) {
    if (!framePoint.point)
      continue;
    // The model owns the point from now on: its drags no longer concern this manipulator.
    framePoint.point->typedManipulator()->removeListener(this);
    model->add(std::move(framePoint.point), set, framePoint.frame);
  }
  // Clearing comes last, since it drops the remaining data while the exported points already
  // belong to the model. World points are not handed over.
  m_points.clear();
}

std::vector<GlView*> PointsOnSweepManipulator::pointViews() const {
  std::vector<GlView*> views;
  if (m_worldPoints.empty())
    return views;
  for (GlView* view : availableViews(WorldViews))
    if (holdsInteractive(*view, m_worldPoints.front().get()))
      views.push_back(view);
  // The first point stands for all: recomputePointViews() adds or removes the points of a view
  // together. If the first frame point is missing, no frame view is reported.
  const InteractiveObject* firstFramePoint = m_framePoints.empty() ? nullptr : m_framePoints.front().point.get();
  for (GlView* view : availableViews(FrameViews))
    if (holdsInteractive(*view, firstFramePoint))
      views.push_back(view);
  return views;
}

void PointsOnSweepManipulator::recomputePointViews() {
  SharedImageSet* set = imageSet();
  if (!set || !display())
    return;
  // Goes through all views of the display, not just those that show the set, so that a view which
  // has stopped showing it also loses its points.
  for (GlView* view : display()->views()) {
    const bool showsSet = viewShows(*view, set);
    if (isWorldView(*view))
      for (const auto& point : m_worldPoints)
        setPointIn(*view, point.get(), showsSet);
    else if (view->viewType() == GlView::SliceView2D)
      for (const FramePoint& framePoint : m_framePoints)
        setPointIn(*view, framePoint.point.get(), showsSet);
  }
}

void PointsOnSweepManipulator::showVisualGuideInViews(InteractiveObject* object, SharedImageSet* volume,
                                                      const DisplayOptions2d* transferFunction) {
  if (!display()) {
    Log::log(Log::Error, "", "DisplayWidgetMulti is nullptr. Cannot show visual guide.");
    return;
  }
  // The previous guide leaves the views and the blending modes are restored before new ones are
  // saved below; otherwise the saved mode could be the guide's own Blend.
  hideVisualGuideInViews();
  setVisualGuideObject(object);
  auto* sweep = dynamic_cast<UltrasoundSweep*>(imageSet());
  if (!sweep)
    return;
  VolumeReslicingAlgorithm reslicing(volume, sweep);
  reslicing.use2dDisplayOptions = false;
  reslicing.backgroundIntensity = 0.0;
  reslicing.compute();
  OwningDataList output = reslicing.takeOutput();
  // The loop below runs only while there is no guide, so a leftover one would end it at once and
  // be kept in place of the new result.
  m_visualGuide.reset();
  // Takes the first sweep in the output and its ownership. The loop stops right after that, so the
  // index is not used again once the list has changed.
  for (size_t i = 0; i < output.size() && !m_visualGuide; ++i)
    if (dynamic_cast<UltrasoundSweep*>(output[i]))
      m_visualGuide.reset(static_cast<UltrasoundSweep*>(output.take(i).release()));
  if (!m_visualGuide) {
    Log::log(Log::Error, "", "Could not reslice visual guide volume to UltrasoundSweep.");
    return;
  }
  m_visualGuide->setName("visualGuide");
  if (transferFunction)
    *m_visualGuide->components().getOrCreate<DisplayOptions2d>() = *transferFunction;
  for (GlView* glView : display()->dataViews(sweep)) {
    auto* view = dynamic_cast<ImageView2D*>(glView);
    if (!view)
      continue;
    // MPR views get the interactive object, while plain 2D frame views get the resliced guide
    // blended over their own image.
    if (view->isMpr()) {
      if (object) {
        view->addInteractiveObject(object);
        view->requestRender();
      }
      continue;
    }
    auto* shown = dynamic_cast<UltrasoundSweep*>(view->imageData());
    if (!shown)
      continue;
    // The guide holds the selected frames only; a selection of the sweep's other frames would
    // point past them.
    if (shown->size() == m_visualGuide->size())
      m_visualGuide->setSelection(shown->selection());
    saveBlendingMode(*view);
    view->setBlendingMode(GlSlice::Blend);
    view->showData(m_visualGuide.get());
  }
}

void PointsOnSweepManipulator::hideVisualGuideInViews() {
  // The object is removed even when there is no guide. The guide itself is only hidden here and
  // stays owned, so callers that want it gone reset it afterwards.
  removeVisualGuideObjectFromViews();
  if (m_visualGuide && display()) {
    for (GlView* view : display()->views())
      if (viewShows(*view, m_visualGuide.get()))
        view->hideData(m_visualGuide.get());
    restoreBlendingMode2DViews();
  }
}

}  // namespace Velkaron::US
