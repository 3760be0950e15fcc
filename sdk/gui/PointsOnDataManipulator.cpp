/*
 * Mirrors a point set as interactive points in a display's views and carries the user's edits back
 * to the set. Control runs in a circle: a manipulator's event ends in addPoint or setPoint on the
 * set, the set's change signal calls synchronize(), and this compares the set with the last
 * snapshot and calls the onPoints hooks that update the objects. m_worldPoints and m_seen follow
 * the set index by index, so code that changes one must keep the others in step. init() has to run
 * first, as it supplies the display and connects the signal.
 */
#include "sdk/gui/PointsOnDataManipulator.h"

#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/PointsOnData.h"

#include <algorithm>

namespace Velkaron {

PointsOnDataManipulator::PointsOnDataManipulator() = default;

PointsOnDataManipulator::~PointsOnDataManipulator() {
  // The points remove themselves from their views; the guide object is not ours to destroy.
  removeVisualGuideObjectFromViews();
  restoreBlendingMode2DViews();
}

void PointsOnDataManipulator::init(DisplayWidgetMulti* display) {
  m_display = display;
  // Without this a second init() would leave two connections, and each change would synchronize
  // twice.
  pointHandler().signalPointsChanged.disconnect(this);
  pointHandler().signalPointsChanged.connect(this, [this] { synchronize(); });
  // Needs m_display already set: the points created here are put into availableViews(), which is
  // empty without a display.
  synchronize();
}

std::vector<PointsOnDataManipulator::SeenPoint> PointsOnDataManipulator::snapshot() const {
  const PointsOnData& points = pointHandler();
  std::vector<SeenPoint> seen;
  for (size_t i = 0; i < points.size(); ++i)
    seen.push_back({points.worldPoint(i), points.name(i), points.isSelected(i)});
  return seen;
}

// Gains and losses are judged by count alone, so they are taken to be at the end. If B is removed
// from A, B, C, the last object goes through onPointsRemoved(2, 2), and index 1, which now holds
// C, is reported as moved and renamed. An object thus belongs to an index, not to a particular
// point.
void PointsOnDataManipulator::synchronize() {
  const std::vector<SeenPoint> now = snapshot();
  const int shown = static_cast<int>(m_worldPoints.size());
  const int count = static_cast<int>(now.size());
  if (count < shown)
    onPointsRemoved(count, shown - 1);
  else if (count > shown)
    onPointsAdded(shown, count - 1);
  // Of the points both had, report the moved (or re-selected) and the renamed ones.
  const int common = std::min({shown, count, static_cast<int>(m_seen.size())});
  // These start values describe empty ranges, so lastMoved and lastRenamed stay at -1 when nothing
  // differs. One range covers all changes: moves at 1 and 4 are reported as 1 to 4, unchanged
  // points between them included. On the first call m_seen is empty, common is 0 and nothing
  // counts as moved.
  int firstMoved = common, lastMoved = -1, firstRenamed = common, lastRenamed = -1;
  for (int i = 0; i < common; ++i) {
    const SeenPoint& before = m_seen[size_t(i)];
    const SeenPoint& after = now[size_t(i)];
    if (before.world != after.world || before.selected != after.selected) {
      firstMoved = std::min(firstMoved, i);
      lastMoved = i;
    }
    if (before.name != after.name) {
      firstRenamed = std::min(firstRenamed, i);
      lastRenamed = i;
    }
  }
  // Stored before the two hooks below run, so that a change of the set made inside them is
  // compared with this state and not reported again from the older one.
  m_seen = now;
  if (lastMoved >= 0)
    onPointsChanged(firstMoved, lastMoved);
  if (lastRenamed >= 0)
    onPointsRenamed(firstRenamed, lastRenamed);
}

void PointsOnDataManipulator::onManipulatorChanged(Manipulator& manipulator, const QEvent*) {
  onManipulatorEvent(manipulator);
}

void PointsOnDataManipulator::onManipulatorEvent(Manipulator& manipulator) {
  // The pending point is told from the shown ones by the address of its manipulator; events of
  // other manipulators are treated as drags.
  if (m_pendingPoint && &manipulator == m_pendingPoint->manipulator()) {
    // The pending point cannot be destroyed inside its own manipulator's call: it is disarmed
    // and hidden, and goes with the next creation or cancel.
    GlPoint& placed = *m_pendingPoint->typedObject();
    m_pendingPoint->typedManipulator()->setMode(PointBasedAnnotationManipulator::Off);
    placed.setVisible(false);
    if (!placed.points().empty())
      onCreatePointInteraction(placed.points().front());
    return;
  }
  onMovePointInteraction(manipulator);
}

std::unique_ptr<PointsOnDataManipulator::InteractivePoint>
PointsOnDataManipulator::createInteractivePoint(const Eigen::Vector3d* position, bool pending, const std::string& name) {
  auto* point = new GlPoint;
  if (position)
    point->setPoints({*position});
  point->setColor(m_pointColor);
  point->setPointSize(m_pointSize);
  point->setVisible(m_visible);
  point->setName(name);
  // A pending point gets Create even while editing is off, so points can be placed in a set whose
  // existing points are locked.
  const int mode = pending ? PointBasedAnnotationManipulator::Create
                           : (m_editable ? PointBasedAnnotationManipulator::Edit : PointBasedAnnotationManipulator::Off);
  auto manipulator = std::make_unique<PointBasedAnnotationManipulator>(*point, mode);
  manipulator->addListener(this);
  auto interactive = std::make_unique<InteractivePoint>(point, std::move(manipulator), true);
  // The views receive the raw pointer. Moving the unique_ptr afterwards is fine, since the object
  // itself stays at its address.
  for (GlView* view : availableViews())
    view->addInteractiveObject(interactive.get());
  return interactive;
}

void PointsOnDataManipulator::clearPendingPoint() {
  m_pendingPoint.reset();
}

void PointsOnDataManipulator::setPendingPoint(std::unique_ptr<InteractivePoint> point) {
  m_pendingPoint = std::move(point);
}

bool PointsOnDataManipulator::sanitizeRange(int& first, int& last, size_t count) {
  // With a count of 5, the range -2 to 7 becomes 0 to 4. With a count of 0, last becomes -1 and
  // the result is false, so callers need no separate test for an empty set.
  first = std::max(first, 0);
  last = std::min(last, static_cast<int>(count) - 1);
  return first <= last;
}

void PointsOnDataManipulator::removePoint(InteractiveObject* point) {
  if (!point)
    return;
  // Copied so that the loop does not depend on the point's own list, which may change as the point
  // leaves each view.
  const std::vector<GlView*> views = point->views();
  for (GlView* view : views)
    view->removeInteractiveObject(point);
}

bool PointsOnDataManipulator::isWorldView(const GlView& view) {
  return view.viewType() == GlView::MprView2D || view.viewType() == GlView::View3D;
}

void PointsOnDataManipulator::startPointCreation() {
  // Arming twice leaves a single pending point. This also disposes of the hidden one left over
  // from the last placement.
  clearPendingPoint();
  setPendingPoint(createInteractivePoint(nullptr, true, ""));
}

void PointsOnDataManipulator::cancelPointCreation() {
  clearPendingPoint();
}

void PointsOnDataManipulator::exportPoints(AnnotationModel* model) {
  if (!model)
    return;
  for (std::unique_ptr<InteractivePoint>& point : m_worldPoints) {
    // Done while the pointer is still held; otherwise later drags of the exported point would
    // still call this manipulator.
    point->typedManipulator()->removeListener(this);
    model->add(std::move(point), nullptr);
  }
  // Emptied before the set is cleared: the set's signal then finds no objects and no points, and
  // synchronize() has nothing to do. In the other order it would work on pointers that have been
  // moved from.
  m_worldPoints.clear();
  m_seen.clear();
  pointHandler().clear();
}

void PointsOnDataManipulator::goToPoint(int index) {
  if (index < 0 || static_cast<size_t>(index) >= pointHandler().size() || !m_display)
    return;
  const Eigen::Vector3d& target = pointHandler().worldPoint(size_t(index));
  // The slices are numbered from 0 and the first null ends the loop.
  for (int i = 0; ImageView2D* view = m_display->viewSlice(i); ++i) {
    Eigen::Matrix4d pose = view->matrix();
    // Only the translation column of the 4x4 pose is replaced, so each view keeps its orientation.
    pose.topRightCorner<3, 1>() = target;
    view->setMatrix(pose);
  }
}

void PointsOnDataManipulator::setVisible(bool visible) {
  m_visible = visible;
  for (const auto& point : m_worldPoints)
    point->typedObject()->setVisible(visible);
}

void PointsOnDataManipulator::setEditable(bool editable) {
  // Remembered for points created later. The pending point is left out, so locking the points does
  // not disarm a placement.
  m_editable = editable;
  for (const auto& point : m_worldPoints)
    point->typedManipulator()->setMode(editable ? PointBasedAnnotationManipulator::Edit
                                                : PointBasedAnnotationManipulator::Off);
}

void PointsOnDataManipulator::setPointColor(const Eigen::Vector4d& color) {
  m_pointColor = color;
  for (const auto& point : m_worldPoints)
    point->typedObject()->setColor(color);
}

void PointsOnDataManipulator::setPointSize(double pixels) {
  m_pointSize = pixels;
  for (const auto& point : m_worldPoints)
    point->typedObject()->setPointSize(pixels);
  if (m_pendingPoint)
    m_pendingPoint->typedObject()->setPointSize(pixels);
}

std::vector<GlView*> PointsOnDataManipulator::pointViews() const {
  if (m_worldPoints.empty())
    return {};
  return m_worldPoints.front()->views();
}

void PointsOnDataManipulator::recomputePointViews() {
  if (!m_display)
    return;
  const std::vector<GlView*> shown = availableViews();
  // Goes through all views of the display, not just the available ones, so that points also leave
  // views that no longer qualify.
  for (GlView* view : m_display->views()) {
    const bool shows = std::find(shown.begin(), shown.end(), view) != shown.end();
    for (const auto& point : m_worldPoints) {
      if (shows)
        view->addInteractiveObject(point.get());
      else
        view->removeInteractiveObject(point.get());
    }
  }
}

void PointsOnDataManipulator::showVisualGuideInViews(InteractiveObject* object, SharedImageSet*,
                                                     const DisplayOptions2d*) {
  if (!m_display)
    return;
  // Must come before the new object is stored: the removal works on m_visualGuideObject, and with
  // the new one already there the old guide would stay in the views. A null object therefore just
  // hides the current guide.
  hideVisualGuideInViews();
  setVisualGuideObject(object);
  if (!object)
    return;
  for (int i = 0; ImageView2D* view = m_display->viewSlice(i); ++i) {
    view->addInteractiveObject(object);
    view->requestRender();
  }
}

void PointsOnDataManipulator::hideVisualGuideInViews() {
  // The pointer itself is kept, so visualGuideObject() still returns the object after hiding, and
  // a later removal passes it to the views again.
  removeVisualGuideObjectFromViews();
  restoreBlendingMode2DViews();
}

void PointsOnDataManipulator::removeVisualGuideObjectFromViews() {
  if (!m_visualGuideObject || !m_display)
    return;
  for (GlView* view : m_display->views()) {
    view->removeInteractiveObject(m_visualGuideObject);
    view->requestRender();
  }
}

void PointsOnDataManipulator::saveBlendingMode(ImageView2D& view) {
  // Save a view once between two restores. A second save would append the mode already changed by
  // the guide, and as restoring runs in order, that mode would be the one left in the view.
  m_savedBlendingModes.emplace_back(&view, view.blendingMode());
}

void PointsOnDataManipulator::restoreBlendingMode2DViews() {
  // The QPointer is null once its view has been deleted, and that entry is skipped.
  for (const auto& [view, mode] : m_savedBlendingModes)
    if (view)
      view->setBlendingMode(mode);
  m_savedBlendingModes.clear();
}

void PointsOnDataManipulator::onPointsAdded(int first, int last) {
  if (!sanitizeRange(first, last, pointHandler().size()))
    return;
  for (int i = first; i <= last; ++i) {
    const Eigen::Vector3d position = pointHandler().worldPoint(size_t(i));
    // Objects are appended, so first must equal the present number of objects for the indices to
    // match the set; synchronize() passes exactly that.
    m_worldPoints.push_back(createInteractivePoint(&position, false, ""));
  }
  // The objects were made with an empty name; this gives them both name and label, the latter
  // depending on the index.
  onPointsRenamed(first, last);
}

void PointsOnDataManipulator::onPointsRemoved(int first, int last) {
  // Clamped to the objects, not to the set, which has already shrunk by the time this runs.
  if (!sanitizeRange(first, last, m_worldPoints.size()))
    return;
  // The range is inclusive while erase() wants one past the end: 2 to 3 erases the elements from 2
  // up to, but not including, 4.
  m_worldPoints.erase(m_worldPoints.begin() + first, m_worldPoints.begin() + last + 1);
}

void PointsOnDataManipulator::onPointsChanged(int first, int last) {
  // Limited by the shorter of the two lists, as both are read at the same index.
  if (!sanitizeRange(first, last, std::min(m_worldPoints.size(), pointHandler().size())))
    return;
  for (int i = first; i <= last; ++i) {
    GlPoint& point = *m_worldPoints[size_t(i)]->typedObject();
    point.setPoints({pointHandler().worldPoint(size_t(i))});
    point.setVisible(m_visible);
  }
}

void PointsOnDataManipulator::onPointsRenamed(int first, int last) {
  if (!sanitizeRange(first, last, std::min(m_worldPoints.size(), pointHandler().size())))
    return;
  for (int i = first; i <= last; ++i) {
    GlPoint& point = *m_worldPoints[size_t(i)]->typedObject();
    const std::string& name = pointHandler().name(size_t(i));
    point.setName(name);
    // A numbered label depends on the index alone, so dropping objects from the end leaves the
    // remaining numbers right.
    point.setLabel(labelOf(size_t(i), name));
  }
}

std::string PointsOnDataManipulator::labelOf(size_t index, const std::string& name) const {
  if (!m_showLabels)
    return {};
  // Index 0 is shown as "1".
  return m_numberedLabels ? std::to_string(index + 1) : name;
}

void PointsOnDataManipulator::onCreatePointInteraction(const Eigen::Vector3d& position) {
  // No object is made here; the lasting point appears when the set's signal reaches synchronize().
  pointHandler().addPoint(position);
}

void PointsOnDataManipulator::onMovePointInteraction(Manipulator& manipulator) {
  size_t index = 0;
  Eigen::Vector3d position;
  // Events from a manipulator that drags none of the shown points are ignored, and index and
  // position are then left as they were.
  if (draggedWorldPoint(manipulator, index, position))
    pointHandler().setPoint(position, index);
}

bool PointsOnDataManipulator::draggedWorldPoint(const Manipulator& manipulator, size_t& index,
                                                Eigen::Vector3d& position) const {
  // Searches by address, within the indices that both the objects and the set have, so the
  // returned index is valid for setPoint().
  for (size_t i = 0; i < m_worldPoints.size() && i < pointHandler().size(); ++i)
    if (m_worldPoints[i]->manipulator() == &manipulator) {
      const GlPoint& point = *m_worldPoints[i]->typedObject();
      if (point.points().empty())
        return false;
      index = i;
      position = point.points().front();
      return true;
    }
  return false;
}

std::vector<GlView*> PointsOnDataManipulator::availableViews() const {
  std::vector<GlView*> views;
  // Without a display the list stays empty, and a point created then is in no view until
  // recomputePointViews() runs with one.
  if (m_display)
    for (GlView* view : m_display->views())
      if (isWorldView(*view))
        views.push_back(view);
  return views;
}

}  // namespace Velkaron
