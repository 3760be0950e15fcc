#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/Interactive.h"
#include "sdk/gui/ManipulatorListener.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace Velkaron {
class BoxAnnotationManipulator;
class GlBox;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGrabbingConfigEditorAlgorithm;
class InteractiveFanAnnotation;

/// The panel of the frame-grabbing configuration editor. The frame in focus of the edited set
/// selects the preset being edited: its fan is drawn, and editable, in the first 2D view, and
/// the "Depth" spin box sets its depth (and with it its name "Depth {}mm"). A box in the same
/// view shows the depth region of interest the templates are matched on. "Export with New
/// SpeedOfSound" writes the region into every template, rescales every depth to the new speed
/// of sound and adds the configuration image set "<set name> - SoS <speed>" to the data model.
///
/// The box lives in image-centred pixel coordinates of the edited set's first image; fan and
/// box are shown only while the edited set is visible.
class VELKARON_US_EXPORT FrameGrabbingConfigEditorController : public AlgorithmController, public ManipulatorListener {
  Q_OBJECT

public:
  using InteractiveBox = Interactive<GlBox, BoxAnnotationManipulator>;

  explicit FrameGrabbingConfigEditorController(FrameGrabbingConfigEditorAlgorithm& algorithm);
  ~FrameGrabbingConfigEditorController() override;

  void init() override;
  void onVisibleDataChanged(const DataList& visible) override;
  /// The fan was dragged: the focused preset takes the fan's geometry (in pixels) and the
  /// depth shown.
  void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) override;

  QLabel* speedOfSoundLabel() const { return m_speedLabel; }
  QDoubleSpinBox* newSpeedOfSoundSpinBox() const { return m_speedSpinBox; }
  QDoubleSpinBox* depthSpinBox() const { return m_depthSpinBox; }
  QPushButton* exportButton() const { return m_exportButton; }
  InteractiveBox* regionBox() const { return m_box.get(); }
  InteractiveFanAnnotation* fanAnnotation() const { return m_fan.get(); }

public Q_SLOTS:
  void onExport();

private:
  void onFocusChanged();
  void onDepthChanged(double depth);
  void showFan(int preset);
  /// Width and height of the edited set's first image.
  Eigen::Vector2d imageSize() const;

  FrameGrabbingConfigEditorAlgorithm& m_algorithm;
  std::unique_ptr<InteractiveBox> m_box;
  std::unique_ptr<InteractiveFanAnnotation> m_fan;
  QLabel* m_speedLabel = nullptr;
  QDoubleSpinBox* m_speedSpinBox = nullptr;
  QDoubleSpinBox* m_depthSpinBox = nullptr;
  QPushButton* m_exportButton = nullptr;
};

}  // namespace Velkaron::US
