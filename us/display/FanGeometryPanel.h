#pragma once

#include "us/UsExport.h"

#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QPushButton;
class QWidget;
class Ui_SweepProperties;

namespace Velkaron {
class Controller;
class GlView;
class ImageView2D;
class ManipulatorListener;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryWidget;
class GlFanGeometry;
class InteractiveFanAnnotation;

/// What the geometry panels share to edit one image set's frame geometry in three places
/// kept in step: the panel's geometry editor, a draggable fan in the display's first 2D view
/// and a fan outline in the first 3D view at the pose of the set's current frame.
///
/// It owns both drawings, tells the panel's manipulator listener about drags while the fan is
/// shown in 2D, and takes the drawings out of the views when it goes. Steps that may throw
/// (a fan mask refusing a geometry, a conversion without a valid image descriptor) run
/// through guarded(), so that no exception leaves a Qt slot.
class VELKARON_US_EXPORT FanGeometryPanel {
public:
  enum GeometryOnFailure { RestoreGeometry, KeepGeometry };

  /// All references must outlive this object; `set` must carry a FrameGeometryMetadata.
  FanGeometryPanel(Controller& panel, ManipulatorListener& listener, FrameGeometryWidget& editor,
                     SharedImageSet& set);
  ~FanGeometryPanel();
  FanGeometryPanel(const FanGeometryPanel&) = delete;
  FanGeometryPanel& operator=(const FanGeometryPanel&) = delete;

  /// The set's geometry, or null when it has none.
  FrameGeometry* geometry() const;

  /// (Re)builds both drawings from the set's geometry, the outline at the set's pose. Earlier
  /// drawings leave the views first.
  void createDrawings();
  InteractiveFanAnnotation* annotation() const { return m_annotation.get(); }
  GlFanGeometry* outline3D() const { return m_outline3D.get(); }
  bool annotationShown() const { return m_annotationShown; }
  bool outlineShown() const { return m_outlineShown; }

  /// Adds the draggable fan to the first 2D view and listens to it, or takes it out again.
  void showAnnotation(bool show);
  /// Adds the outline to the first 3D view, or takes it out again.
  void showOutline3D(bool show);
  /// Moves the 3D outline to the set's current pose.
  void followFramePose();

  /// The drawings and the editor (with its signals blocked, so nothing echoes) show the set's
  /// geometry; the sweep display panel is refreshed and the views updated.
  void updateGeometry();
  /// Tells the sweep display panel ("Ultrasound;Sweep Display"), when open, that geometries
  /// changed.
  void refreshSweepDisplay() const;

  /// Builds the form of the fan operations ("Initialize", "Mask", "Crop") into `widget`
  /// (once) and gives its "Mask" button the menu with its two actions and their tooltips.
  void buildForm(QWidget& widget, const std::function<void()>& maskFan, const std::function<void()>& maskZero);
  /// The form (after buildForm).
  Ui_SweepProperties* form() const { return m_form.get(); }
  /// The form's "Initialize" and "Crop" buttons (after buildForm).
  QPushButton* initializeButton() const;
  QPushButton* cropButton() const;
  /// The "Mask" button's menu (after buildForm).
  QMenu* maskMenu() const { return m_maskMenu; }

  /// Runs `step`; an exception is logged under `logCategory` and shown through the dialog seam
  /// (message `what` and the reason). With RestoreGeometry the set's geometry is put back as
  /// it was before the step. Returns whether the step succeeded.
  bool guarded(const char* logCategory, const QString& what, const std::function<void()>& step,
               GeometryOnFailure onFailure = RestoreGeometry);

private:
  ImageView2D* view2D() const;
  GlView* view3D() const;

  Controller& m_panel;
  ManipulatorListener& m_listener;
  FrameGeometryWidget& m_editor;
  SharedImageSet& m_set;
  std::unique_ptr<Ui_SweepProperties> m_form;
  QMenu* m_maskMenu = nullptr;
  std::unique_ptr<InteractiveFanAnnotation> m_annotation;
  std::unique_ptr<GlFanGeometry> m_outline3D;
  bool m_annotationShown = false;
  bool m_outlineShown = false;
};

}  // namespace Velkaron::US
