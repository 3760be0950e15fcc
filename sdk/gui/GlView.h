#pragma once

#include "sdk/gl/ViewState.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/gui/InteractiveView.h"

#include <Eigen/Core>

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace Velkaron {

namespace GL {
class Texture;
}

class GlObject;
class InteractiveObject;
class Manipulator;

/// A view that renders with the SDK's OpenGL (GL::ContextManager, an offscreen framebuffer
/// of the widget's size) into an image that the widget paints. So views work the same under
/// a real display, Xvfb and Qt's offscreen platform.
///
/// A render clears to the background colour, lets the subclass draw its data
/// (renderContent), then draws the visible objects and the objects of the interactive
/// objects in the order they were added. Wheel events and key presses go first to the view's
/// interactions (GUI::InteractiveView); input events then go to the manipulators of the
/// interactive objects (see Manipulator); after an event one of them handled, the view
/// renders again.
///
/// As a GUI::View it is its own GL view; its visible data are those the display showed in it
/// (addVisibleData), which subclasses may answer otherwise.
class VELKARON_GUI_EXPORT GlView : public QWidget, public GUI::InteractiveView {
  Q_OBJECT

public:
  /// What kind of view this is, for objects that draw differently (values fixed, docs/sdk.md).
  enum ViewType : int {
    GenericView = 0,
    SliceView2D = 1,  ///< a 2D view of an image's frame; world = the frame's image coordinates
    View3D = 2,       ///< a 3D view; depth testing applies
    MprView2D = 3,    ///< a 2D view of any plane (ImageView2D::isMpr); world = world coordinates
  };

  explicit GlView(QWidget* parent = nullptr);
  ~GlView() override;

  virtual int viewType() const;

  GlView* glView() override { return this; }
  DataList visibleData() const override;
  /// Records that the display shows `data` here (once) or no longer does.
  void addVisibleData(Data* data);
  void removeVisibleData(Data* data);
  /// The camera of the last render (viewport = the widget's size).
  const GL::ViewState& viewState() const { return m_viewState; }

  /// Adds an object to draw (not owned; added once).
  void addObject(GlObject* object);
  void removeObject(GlObject* object);
  const std::vector<GlObject*>& objects() const { return m_objects; }
  /// Adds an interactive object (not owned; added once): its object is drawn after the plain
  /// objects and its manipulator gets the view's events.
  void addInteractiveObject(InteractiveObject* interactive);
  void removeInteractiveObject(InteractiveObject* interactive);
  const std::vector<InteractiveObject*>& interactiveObjects() const { return m_interactive; }

  const Eigen::Vector4d& backgroundColor() const { return m_background; }
  void setBackgroundColor(const Eigen::Vector4d& rgba);

  /// Renders at the next paint.
  void requestRender();
  /// Whether something changed since the last render, so the next paint renders again.
  bool isRenderPending() const { return m_renderPending; }
  /// Renders now and returns the image (also what the widget paints). A view of size 0 gives
  /// a null image. When no GL context can be made the image is the background colour with a
  /// note, and the reason is logged once.
  QImage render();
  /// The image of the last render.
  const QImage& image() const { return m_image; }

  /// The camera's pose (eye coordinates to world) of the last render: the inverse of the
  /// model-view matrix. Its third column points from the scene towards the eye.
  Eigen::Matrix4d cameraMatrix() const;

  /// Hands `event` to the manipulators (see Manipulator); true when one handled it.
  bool dispatchToManipulators(QEvent* event);

protected:
  /// Sets the camera for a render of `width` x `height` pixels; the default keeps the
  /// projection and model-view matrix and sets the viewport.
  virtual void updateViewState(GL::ViewState& viewState, int width, int height);
  /// Draws the view's data, after clearing and before the objects. The default draws nothing.
  virtual void renderContent();
  /// Runs after the objects are drawn, with the view's framebuffer still bound (to composite
  /// what the objects left for later). The default does nothing.
  virtual void finishRender();
  /// Runs `release`, which destroys GL objects of the view, with a GL context current where
  /// one can be had; without one it runs all the same and the objects' names are left behind,
  /// which GL objects allow.
  static void releaseGlObjects(const std::function<void()>& release);
  /// The depth attachment of the framebuffer being rendered (a depth texture of the view's
  /// size), or null before the first render.
  const GL::Texture* depthTarget() const;

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

private:
  struct GlTargets;
  void renderWithContext();
  void releaseGl();

  GL::ViewState m_viewState;
  std::vector<GlObject*> m_objects;
  std::vector<Data*> m_visibleData;
  std::vector<InteractiveObject*> m_interactive;
  Eigen::Vector4d m_background{0.0, 0.0, 0.0, 1.0};
  QImage m_image;
  bool m_renderPending = true;
  std::unique_ptr<GlTargets> m_targets;
};

}  // namespace Velkaron
