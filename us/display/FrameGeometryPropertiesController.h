#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/ManipulatorListener.h"

#include <functional>
#include <memory>

class QMenu;
class Ui_SweepProperties;

namespace Velkaron {
class GlView;
class ImageView2D;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryPropertiesAlgorithm;
class FrameGeometryWidget;
class GlFanGeometry;
class InteractiveFanAnnotation;

/// The panel of FrameGeometryPropertiesAlgorithm. It edits the frame geometry of the
/// algorithm's first image set in three places kept in step: the geometry editor at the top,
/// a draggable fan outline in the display's first 2D view (present while the set is
/// selected) and a fan outline in the first 3D view at the pose of the set's current frame.
///
/// "Initialize" fits a default fan of the geometry's kind to the first set's image and gives
/// it to every set; the "Mask" menu toggles a shared fan mask or blanks the outside of the
/// fan, and "Crop" crops the frames to the fan, both on every set. After each change of the
/// geometry the sweep display panel ("Ultrasound;Sweep Display") is refreshed when it is open.
///
/// Editing goes through the first set's FrameGeometryMetadata: whoever changes it (the
/// editor, a drag, another panel) makes the drawings and the editor follow. The editor is
/// fed the geometry in pixels; its answer is stored, so after a refresh the first set holds
/// its geometry in pixel coordinates.
///
/// A failing operation (a fan mask that refuses the geometry, a conversion without a valid
/// image descriptor) is logged and shown in a message box; the geometry stays as it was
/// before the operation.
class FrameGeometryPropertiesController : public AlgorithmController, public ManipulatorListener {
  Q_OBJECT

public:
  explicit FrameGeometryPropertiesController(FrameGeometryPropertiesAlgorithm* algorithm);
  ~FrameGeometryPropertiesController() override;

  void init() override;
  /// Adds the draggable fan to the first 2D view while the first set is selected, and
  /// removes it otherwise.
  void onSelectedDataChanged(const DataList& selected) override;
  /// A drag step of the fan in the 2D view: the dragged geometry becomes the first set's.
  void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) override;

  /// Emits frameGeometryPropertiesChanged with the first set (the panel never does itself).
  void emitFrameGeometryPropertiesChangedSignal();

  FrameGeometryWidget* geometryWidget() const { return m_geometryWidget; }
  /// The draggable fan of the 2D view (after init).
  InteractiveFanAnnotation* fanAnnotation() const { return m_annotation.get(); }
  /// The fan drawn in the 3D view (after init).
  GlFanGeometry* fanOutline3D() const { return m_outline3D.get(); }
  /// The "Mask" button's menu (after init).
  QMenu* maskMenu() const { return m_maskMenu; }

Q_SIGNALS:
  void frameGeometryPropertiesChanged(Velkaron::SharedImageSet* sweep);

public Q_SLOTS:
  void updateGUI();
  void initGeometry();
  void maskFan();
  void maskZero();
  void cropFan();
  void onFrameGeometryChanged(const Velkaron::US::FrameGeometry& geometry);

private:
  SharedImageSet& firstSet() const;
  /// The first set's geometry, or null when it has none.
  FrameGeometry* firstGeometry() const;
  /// Drawings and editor follow the first set's geometry; the sweep display is refreshed.
  void updateGeometry();
  void refreshSweepDisplay() const;
  void followFramePose();
  void buildMaskMenu();
  void createDrawings();
  void showAnnotation(bool show);
  void applyFanMode(int mode);
  enum GeometryOnFailure { RestoreGeometry, KeepGeometry };
  /// Runs `step`; an exception is logged and shown (message `what` and the reason), and with
  /// RestoreGeometry the first set's geometry is put back as it was before the step.
  void guarded(const QString& what, const std::function<void()>& step, GeometryOnFailure onFailure = RestoreGeometry);
  ImageView2D* view2D() const;
  GlView* view3D() const;

  FrameGeometryPropertiesAlgorithm* m_propertiesAlgorithm;
  FrameGeometryWidget* m_geometryWidget;
  std::unique_ptr<Ui_SweepProperties> m_form;
  std::unique_ptr<InteractiveFanAnnotation> m_annotation;
  std::unique_ptr<GlFanGeometry> m_outline3D;
  QMenu* m_maskMenu = nullptr;
  bool m_annotationShown = false;
};

}  // namespace Velkaron::US
