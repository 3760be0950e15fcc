/*
 * Turns the wheel and key events of a 2D view into steps through a linked sweep. sceneEvent()
 * finds the sweep, lets stepOf() reduce the event to one signed number and passes that to
 * stepFocus(), rotateAboutApex() or the view's slice, by the mode given at construction.
 * stepFocus() and rotateAboutApex() rely on its checks, since they need a sweep with at least one
 * frame. An event that yields no step is not accepted here and returns false.
 */
#include "us/display/LinkedSweepInteractionView2D.h"

#include "sdk/core/Pose.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/Selection.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace Velkaron::US {

namespace {

/// Steps of the keys Up, Right, Down, PageUp and PageDown (Qt's key codes in this order);
/// Right is not handled.
constexpr int kFirstStepKey = Qt::Key_Up;
// The empty entry holds the place of Right, so that the key code minus kFirstStepKey can index the
// table directly: Down has index 2 and gives 1.0.
constexpr std::array<std::optional<double>, 5> kKeySteps = {-1.0, std::nullopt, 1.0, -10.0, 10.0};

std::optional<double> stepOf(QEvent* event) {
  std::optional<double> step;
  if (event->type() == QEvent::Wheel) {
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint notches = wheel->angleDelta() / 120.0;  // rounded as Qt rounds: halves upward
    // An angle delta of 240 gives 2. A purely horizontal notch gives 0, which is still a value, so
    // sceneEvent() accepts that event although nothing moves.
    step = notches != QPoint(0, 0) ? notches.y() : wheel->pixelDelta().y();
  }
  if (const auto* key = dynamic_cast<QKeyEvent*>(event)) {
    const int index = key->key() - kFirstStepKey;
    if (index >= 0 && index < int(kKeySteps.size()) && kKeySteps[size_t(index)])
      return kKeySteps[size_t(index)];
    return std::nullopt;
  }
  return step;
}

Eigen::Matrix4d translationAlong(const Eigen::Vector3d& offset) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = offset;
  return m;
}

}  // namespace

LinkedSweepInteractionView2D::LinkedSweepInteractionView2D(ImageView2D& view, LinkedMprMode mode)
    : ViewInteraction(view), m_view(view), m_mode(mode) {}

LinkedSweepInteractionView2D::~LinkedSweepInteractionView2D() = default;

bool LinkedSweepInteractionView2D::isSecondViewOfDisplay() const {
  const auto* display = qobject_cast<const DisplayWidgetMulti*>(m_view.parentWidget());
  return display && display->views().size() >= 2 && display->views()[1] == &m_view;
}

int LinkedSweepInteractionView2D::scrollDir() const {
  return isSecondViewOfDisplay() || m_view.flip() ? 1 : -1;
}

bool LinkedSweepInteractionView2D::sceneEvent(QEvent* event) {
  // The sweep the panel links the view to: the first one the view shows, whichever data was
  // loaded before it (a volume shown first must not turn the steps into plane moves).
  auto* sweep = m_view.visibleData().getFirst<UltrasoundSweep>();
  if (!sweep || sweep->size() == 0)
    return false;
  if (!sweep->components().getOrCreate<SweepDisplayOptions>(*sweep)->linkMPR)
    return false;
  const std::optional<double> step = stepOf(event);
  if (!step)
    return false;
  switch (m_mode) {
  case FocusFrame:
    stepFocus(*sweep, *step);
    break;
  case NextSlice:
    // Same sign as scrollDir(): a step of 1 becomes -1 in an unflipped view that is not the second
    // one.
    m_view.slice().setNextSlice(static_cast<int>(isSecondViewOfDisplay() || m_view.flip() ? *step : -*step));
    break;
  case RotateAboutX:
  case RotateAboutY:
    rotateAboutApex(*sweep, *step);
    break;
  }
  event->accept();
  return true;
}

void LinkedSweepInteractionView2D::stepFocus(UltrasoundSweep& sweep, double step) const {
  if (invertScrollDirection)
    step = -step;
  const int focus = std::max(sweep.focus(), 0);
  // Positive steps lead to lower frames: from focus 12, Down gives 11 and PageUp gives 22, which
  // the clamp below turns into 19 in a sweep of 20 frames.
  int target = static_cast<int>(focus - step);
  const Selection& selection = sweep.selection();
  if (m_limitToSelection && !selection.isSelected(target))
    target = selection.isSelected(focus) ? focus : selection.firstSelected();
  // Steps stop at the first and the last frame.
  sweep.setFocus(std::clamp(target, 0, sweep.size() - 1));
}

void LinkedSweepInteractionView2D::rotateAboutApex(UltrasoundSweep& sweep, double step) const {
  const auto geometry = sweep.frameGeometry(CoordinateSystem::Image);
  // Other geometries have no apex to turn about, so both rotation modes step the plane along its
  // normal instead.
  if (!geometry->isConvex() && !geometry->isSector()) {
    m_view.slice().setNextSlice(static_cast<int>(step * scrollDir()));
    return;
  }
  const double apexY = FrameGeometryUtils::apex(*geometry).value_or(Eigen::Vector2d::Zero()).y();
  const double offset = apexY - geometry->frameCenter().y();
  const Eigen::Vector3d along = m_mode == RotateAboutY ? Eigen::Vector3d(offset, 0, 0) : Eigen::Vector3d(0, offset, 0);
  const Eigen::Vector3d angles = m_mode == RotateAboutY ? Eigen::Vector3d(0, step, 0) : Eigen::Vector3d(step, 0, 0);
  // Read from the right, this moves the pivot to the origin, turns, and moves it back, all in the
  // slice's own coordinates. With the apex at y = -60 and the frame centre at y = 40 the offset is
  // -100, and the point 100 before the centre stays fixed.
  const Eigen::Matrix4d turned = m_view.matrix() * translationAlong(along) *
                                 Pose::eulerToMat(Eigen::Vector3d::Zero(), angles) * translationAlong(-along);
  // A turn that the controller rejects is not applied in part: the view gets the controller's own
  // matrix for this mode, and later steps continue from there.
  if (SweepDisplayDataController::isLinkedMprViewMatrixAllowed(sweep, turned))
    m_view.setMatrix(turned);
  else
    m_view.setMatrix(SweepDisplayDataController::getLinkedMprViewMatrix(sweep, 2, m_mode == RotateAboutY));
}

}  // namespace Velkaron::US
