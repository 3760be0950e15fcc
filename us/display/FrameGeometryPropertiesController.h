#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/ManipulatorListener.h"
#include "us/display/FanGeometryPanel.h"
#include "us/UsExport.h"

#include <functional>
#include <memory>

class QMenu;

namespace Velkaron {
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
class VELKARON_US_EXPORT FrameGeometryPropertiesController : public AlgorithmController, public ManipulatorListener {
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
  InteractiveFanAnnotation* fanAnnotation() const;
  /// The fan drawn in the 3D view (after init).
  GlFanGeometry* fanOutline3D() const;
  /// The "Mask" button's menu (after init).
  QMenu* maskMenu() const { return m_fan.maskMenu(); }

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
  void applyFanMode(int mode);
  /// Runs `step` through the shared exception guard (see FanGeometryPanel::guarded).
  void guarded(const QString& what, const std::function<void()>& step,
               FanGeometryPanel::GeometryOnFailure onFailure = FanGeometryPanel::RestoreGeometry);

  FrameGeometryPropertiesAlgorithm* m_propertiesAlgorithm;
  FrameGeometryWidget* m_geometryWidget;
  FanGeometryPanel m_fan;
};

}  // namespace Velkaron::US
