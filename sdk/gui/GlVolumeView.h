#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/GuiExport.h"

#include <memory>

namespace Velkaron {

namespace GL {
class OrderIndependentTransparency;
}

/// A 3D view: a perspective camera orbiting a scene centre, an optional clip plane, and
/// order-independent transparency for objects that blend many translucent layers.
///
/// The camera looks at sceneCenter() from cameraDistance() millimetres away; at azimuth and
/// elevation 0 it sits on the world's -y axis side of the centre looking along +y with +z up
/// (a patient's front view), azimuth turns it about the world z axis, elevation raises it
/// towards +z (degrees). Dragging with the left button orbits, the wheel moves the camera in
/// and out.
///
/// A camera placed by showAll() or frameScene() follows the scene (followsScene) until it is
/// moved by the mouse or a setter: it keeps what it framed within the view as the view's size
/// changes, and the display frames the scene again when what the view shows changes.
class VELKARON_GUI_EXPORT GlVolumeView : public GlView {
  Q_OBJECT

public:
  explicit GlVolumeView(QWidget* parent = nullptr);
  ~GlVolumeView() override;

  int viewType() const override { return View3D; }

  const Eigen::Vector3d& sceneCenter() const { return m_center; }
  void setSceneCenter(const Eigen::Vector3d& center);
  double cameraDistance() const { return m_distance; }
  /// Distances below 1 mm count as 1 mm.
  void setCameraDistance(double millimetres);
  double azimuth() const { return m_azimuth; }
  /// Elevation is kept within -89..89 degrees.
  double elevation() const { return m_elevation; }
  void setOrbit(double azimuthDegrees, double elevationDegrees);
  /// Vertical field of view (degrees).
  double fieldOfView() const { return m_fieldOfView; }
  /// Where the camera is (world millimetres).
  Eigen::Vector3d cameraPosition() const;
  /// Centres the scene on its bounds (sceneBounds) and moves the camera back until they fit
  /// the view, keeping the direction it looks from; nothing when the scene has no bounds.
  void showAll();
  /// The first look at a scene: from the front, turned by kOpeningAzimuth and raised by
  /// kOpeningElevation, so that a box shows three of its faces and flat things (the frames of
  /// a sweep) are seen at an angle rather than edge-on; then showAll().
  void frameScene();
  static constexpr double kOpeningAzimuth = 30.0;
  static constexpr double kOpeningElevation = 30.0;
  /// Whether the camera is where showAll() or frameScene() put it (or where a new view has
  /// it), untouched since.
  bool followsScene() const { return m_followsScene; }
  /// What the camera frames: the bounds of the visible objects; empty without any.
  virtual Geometry::AlignedBox sceneBounds() const;

  /// Whether the clip plane is active, and on which side of it objects are cut away (0 or 1).
  bool clipPlane() const { return m_clipPlane; }
  void setClipPlane(bool active) { m_clipPlane = active; }
  int clipOrientation() const { return m_clipOrientation; }
  void setClipOrientation(int orientation) { m_clipOrientation = orientation; }

  /// The view's order-independent transparency during a render, or null when it is switched
  /// off or the context lacks OpenGL 4.3.
  GL::OrderIndependentTransparency* orderIndependentTransparency() const;
  void setOrderIndependentTransparencyEnabled(bool enabled) { m_oitEnabled = enabled; }

protected:
  void updateViewState(GL::ViewState& viewState, int width, int height) override;
  void renderContent() override;
  void finishRender() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  /// The distance at which a sphere of the framed radius fits the view at its aspect ratio.
  double framingDistance(int width, int height) const;

  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  double m_distance = 300.0;
  double m_azimuth = 0.0;
  double m_elevation = 0.0;
  double m_fieldOfView = 30.0;
  // A new view follows the scene it will be given.
  bool m_followsScene = true;
  double m_framedRadius = 0.0;
  bool m_clipPlane = false;
  int m_clipOrientation = 0;
  bool m_oitEnabled = true;
  bool m_oitActive = false;
  std::unique_ptr<GL::OrderIndependentTransparency> m_oit;
  QPoint m_lastMouse;
};

}  // namespace Velkaron
