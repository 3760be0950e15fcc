/*
 * Renders a 3D scene through a camera orbiting a centre, described by azimuth, elevation and
 * distance. The setters change these numbers, and updateViewState turns them into matrices at each
 * render. After showAll the distance follows the view's size until the centre, distance or orbit
 * is set explicitly, as dragging and the wheel do. Around the drawing of the objects,
 * renderContent opens a transparency pass where OpenGL 4.3 is available and finishRender resolves
 * it.
 */
#include "sdk/gui/GlVolumeView.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gui/GlObject.h"

#include <QMouseEvent>
#include <QWheelEvent>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Velkaron {

namespace {

constexpr double kVolumeViewDegree = 3.14159265358979323846 / 180.0;

// Maps eye z = -near to depth -1 and z = -far to +1. Both distances must be positive and
// different.
Eigen::Matrix4d perspectiveProjection(double fovyDegrees, double aspect, double near, double far) {
  const double f = 1.0 / std::tan(fovyDegrees * kVolumeViewDegree / 2.0);
  Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
  p(0, 0) = f / aspect;
  p(1, 1) = f;
  p(2, 2) = (far + near) / (near - far);
  p(2, 3) = 2.0 * far * near / (near - far);
  p(3, 2) = -1.0;
  return p;
}

// Builds the world-to-eye matrix from three perpendicular axes, with the eye looking along -back.
// The up vector must not be parallel to the viewing direction, or the cross product vanishes.
Eigen::Matrix4d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& center, const Eigen::Vector3d& up) {
  const Eigen::Vector3d back = (eye - center).normalized();
  const Eigen::Vector3d right = up.cross(back).normalized();
  const Eigen::Vector3d trueUp = back.cross(right);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<1, 3>(0, 0) = right.transpose();
  m.block<1, 3>(1, 0) = trueUp.transpose();
  m.block<1, 3>(2, 0) = back.transpose();
  m(0, 3) = -right.dot(eye);
  m(1, 3) = -trueUp.dot(eye);
  m(2, 3) = -back.dot(eye);
  return m;
}

}  // namespace

GlVolumeView::GlVolumeView(QWidget* parent) : GlView(parent) {}

GlVolumeView::~GlVolumeView() {
  // Must happen in this destructor: the base one releases its own targets and knows nothing of
  // this member.
  if (m_oit)
    releaseGlObjects([this] { m_oit.reset(); });
}

void GlVolumeView::setSceneCenter(const Eigen::Vector3d& center) {
  m_center = center;
  m_followsScene = false;
  requestRender();
}

void GlVolumeView::setCameraDistance(double millimetres) {
  // A distance of at least 1 keeps the eye away from the centre, where lookAt would have no
  // direction.
  m_distance = std::max(1.0, millimetres);
  m_followsScene = false;
  requestRender();
}

void GlVolumeView::setOrbit(double azimuthDegrees, double elevationDegrees) {
  m_azimuth = azimuthDegrees;
  // Stopping short of the poles keeps the viewing direction from becoming parallel to the z axis
  // that lookAt gets as up.
  m_elevation = std::clamp(elevationDegrees, -89.0, 89.0);
  m_followsScene = false;
  requestRender();
}

Eigen::Vector3d GlVolumeView::cameraPosition() const {
  const double az = m_azimuth * kVolumeViewDegree;
  const double el = m_elevation * kVolumeViewDegree;
  // At azimuth 0 and elevation 0 this is (0, -1, 0); at azimuth 90 it is (1, 0, 0).
  const Eigen::Vector3d towardsEye(std::sin(az) * std::cos(el), -std::cos(az) * std::cos(el), std::sin(el));
  return m_center + m_distance * towardsEye;
}

Geometry::AlignedBox GlVolumeView::sceneBounds() const {
  Geometry::AlignedBox box;
  // Covers the plain objects only; those of interactive objects do not affect the framing.
  for (const GlObject* object : objects())
    if (object->isVisible() && !object->bounds().isEmpty())
      box.addBox(object->bounds());
  return box;
}

void GlVolumeView::showAll() {
  const Geometry::AlignedBox box = sceneBounds();
  if (box.isEmpty())
    return;
  // Half the box's diagonal is the radius of a sphere around it, so the scene fits from any angle:
  // 60 x 80 x 0 gives 50. The minimum of 1 serves a single point.
  m_framedRadius = std::max(0.5 * box.extent().norm(), 1.0);
  m_center = box.center();
  m_distance = framingDistance(width(), height());
  // Following renews the distance, not the centre or radius, so objects added later are framed
  // only by another call.
  m_followsScene = true;
  requestRender();
}

void GlVolumeView::frameScene() {
  m_azimuth = kOpeningAzimuth;
  m_elevation = kOpeningElevation;
  showAll();
}

double GlVolumeView::framingDistance(int width, int height) const {
  // The narrower of the two fields of view decides: a tall view fits less across.
  const double halfHeight = m_fieldOfView * kVolumeViewDegree / 2.0;
  const double aspect = width > 0 && height > 0 ? double(width) / double(height) : 1.0;
  const double halfWidth = std::atan(std::tan(halfHeight) * aspect);
  // Uses the sine because the view's edge planes touch the sphere, plus a 10 percent margin.
  // Radius 100 with a half angle of 30 degrees gives 1.1 * 100 / 0.5 = 220.
  return 1.1 * m_framedRadius / std::sin(std::min(halfHeight, halfWidth));
}

// Null outside the span from renderContent to finishRender, and when the pass could not be
// started.
GL::OrderIndependentTransparency* GlVolumeView::orderIndependentTransparency() const {
  return m_oitActive ? m_oit.get() : nullptr;
}

void GlVolumeView::updateViewState(GL::ViewState& viewState, int width, int height) {
  GlView::updateViewState(viewState, width, height);
  // Must come before the clipping planes and the camera position, which both depend on the
  // distance.
  if (m_followsScene && m_framedRadius > 0.0)
    m_distance = framingDistance(width, height);
  const double aspect = double(width) / double(std::max(height, 1));
  // The planes scale with the distance to keep depth precision: 500 gives near 5 and far 6000,
  // while 1 gives 0.1 and 1010.
  const double near = std::max(0.1, m_distance * 0.01);
  viewState.setProjectionMatrix(perspectiveProjection(m_fieldOfView, aspect, near, m_distance * 10.0 + 1000.0));
  viewState.setModelViewMatrix(lookAt(cameraPosition(), m_center, Eigen::Vector3d::UnitZ()));
}

void GlVolumeView::renderContent() {
  m_oitActive = false;
  if (!m_oitEnabled || !GL::ContextManager::get().hasOpenGL43())
    return;
  if (!m_oit)
    m_oit = std::make_unique<GL::OrderIndependentTransparency>();
  m_oit->begin(viewState().width(), viewState().height());
  // Set only after begin has returned, so a failure there leaves the pass off for this render.
  m_oitActive = true;
}

void GlVolumeView::finishRender() {
  if (!m_oitActive)
    return;
  // Cleared first, so the pass counts as closed even if resolve throws.
  m_oitActive = false;
  // Objects drawn after the translucent ones cover the layers behind them.
  m_oit->resolve(depthTarget());
}

void GlVolumeView::mousePressEvent(QMouseEvent* event) {
  m_lastMouse = event->pos();
  event->accept();
}

void GlVolumeView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton))
    return;
  const QPoint delta = event->pos() - m_lastMouse;
  m_lastMouse = event->pos();
  // Half a degree per pixel: dragging 10 pixels right lowers the azimuth by 5, and 10 down raises
  // the elevation by 5.
  setOrbit(m_azimuth - 0.5 * delta.x(), m_elevation + 0.5 * delta.y());
  event->accept();
}

void GlVolumeView::wheelEvent(QWheelEvent* event) {
  // One usual wheel notch is 120 units. A notch forward takes the distance from 500 to 450, and a
  // notch back undoes it exactly, as the steps multiply.
  const double steps = event->angleDelta().y() / 120.0;
  setCameraDistance(m_distance * std::pow(0.9, steps));
  event->accept();
}

}  // namespace Velkaron
