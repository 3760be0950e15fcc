#pragma once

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
  /// Centres the scene on the bounds of the visible objects and moves the camera back until
  /// they fit; nothing when no object has bounds.
  void showAll();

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
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  double m_distance = 300.0;
  double m_azimuth = 0.0;
  double m_elevation = 0.0;
  double m_fieldOfView = 30.0;
  bool m_clipPlane = false;
  int m_clipOrientation = 0;
  bool m_oitEnabled = true;
  bool m_oitActive = false;
  std::unique_ptr<GL::OrderIndependentTransparency> m_oit;
  QPoint m_lastMouse;
};

}  // namespace Velkaron
