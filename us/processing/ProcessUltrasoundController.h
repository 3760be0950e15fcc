#pragma once

#include "sdk/gui/Controller.h"
#include "sdk/gui/ManipulatorListener.h"
#include "us/UsExport.h"

#include <memory>

class QPushButton;

namespace Velkaron {
class DefaultAlgorithmController;
}

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryWidget;
class GlFanGeometry;
class InteractiveFanAnnotation;
class ProcessUltrasound;
class Ui_ProcessUltrasoundController;

/// The side panel that edits one ProcessUltrasound ("Process Ultrasound Sweep"): its frame
/// geometry (a geometry editor and the fan outline dragged in the first 2D view), masking,
/// cropping with margins, depth, duplicate removal (a sub-panel of the remover) and colour
/// masking. Other panels embed it (the clip panel; live-streaming panels of other plug-ins).
///
/// The panel never processes frames. It changes the processing object through its locked
/// operations and follows its signals, which may come from a frame-grabbing thread: they
/// reach the panel's slots by QMetaObject::invokeMethod with automatic connection, at once on
/// the GUI thread and queued from any other. Edits of the duplicate-removal sub-panel reach
/// the remover under the processing object's lock.
///
/// While cropping, masking or depth is on, the geometry cannot be edited (editor disabled
/// with a tooltip saying why, outline not draggable).
class VELKARON_US_EXPORT ProcessUltrasoundController : public Controller, public ManipulatorListener {
  Q_OBJECT

public:
  explicit ProcessUltrasoundController(ProcessUltrasound* processing, QWidget* parent = nullptr);
  ~ProcessUltrasoundController() override;

  void init() override;
  QString title() const override;
  /// A drag of the fan outline: the dragged geometry, in pixels, becomes the frame geometry.
  void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) override;

  /// The checkable "linkDepth" button in the depth row: while checked, the depth follows the
  /// fan's depth and edits of the depth rescale the fan.
  void showButtonLinkDepth(bool show);
  void setShowFanGeometry(bool show);
  void setAllowInteraction(bool allow);
  void setGeometryInteractivity(bool interactive);
  void setGeometryVisibility(bool visible);
  void setUseProcessedGeometry(bool use) { m_useProcessedGeometry = use; }
  bool shouldDrawOutline() const { return m_showOutline && m_showFanGeometry; }
  bool shouldAllowInteraction() const { return shouldDrawOutline() && m_allowInteraction; }
  /// The processed geometry while cropping or depth is on (and it is used), else the frame
  /// geometry; copies, or null.
  std::unique_ptr<FrameGeometry> getGeometryOutline() const;

  ProcessUltrasound* processing() const { return m_processing; }
  const Ui_ProcessUltrasoundController& ui() const { return *m_ui; }
  FrameGeometryWidget* geometryEditor() const { return m_geometryEditor; }
  QPushButton* linkDepthButton() const { return m_linkDepthButton; }
  double depthLinkRatio() const { return m_depthLinkRatio; }
  /// The sub-panel of the duplicate remover, or null.
  DefaultAlgorithmController* duplicatesPanel() const { return m_duplicatesPanel.get(); }
  InteractiveFanAnnotation* fanAnnotation() const { return m_fanAnnotation.get(); }

Q_SIGNALS:
  void parametersChanged();

public Q_SLOTS:
  void updateGUI();
  void onParametersChanged();
  void onFrameGeometryChanged();
  void updateFrameGeometry(double depth);

private:
  void connectControls();
  void updateGeometryOutline();
  void updateDuplicateFramesRemoval(bool on);
  void removeDuplicatesPanel();
  void updateMarginMaxima();
  void followFanDepth();
  void onGeometryEdited(const FrameGeometry& geometry);
  void onLinkDepthToggled(bool checked);
  void showAnnotation(bool show);
  void setAnnotationInteractive(bool interactive);
  GlFanGeometry* fanDrawing() const;

  ProcessUltrasound* m_processing;
  std::unique_ptr<Ui_ProcessUltrasoundController> m_ui;
  FrameGeometryWidget* m_geometryEditor;
  std::unique_ptr<DefaultAlgorithmController> m_duplicatesPanel;
  std::unique_ptr<InteractiveFanAnnotation> m_fanAnnotation;
  QPushButton* m_linkDepthButton = nullptr;
  bool m_showFanGeometry = true;
  bool m_showOutline = true;
  bool m_allowInteraction = true;
  bool m_showLinkDepthButton = false;
  bool m_useProcessedGeometry = true;
  bool m_annotationShown = false;
  double m_depthLinkRatio = 1.0;
};

}  // namespace Velkaron::US
