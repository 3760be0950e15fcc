#pragma once

#include "sdk/gui/ManipulatorListener.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesLegacy.h"
#include "us/display/FanGeometryPanel.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/UsExport.h"
#include "us/sweep/SweepTrackingProperties.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

class QMenu;

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryWidget;
class GlFanGeometry;
class InteractiveFanAnnotation;
class SweepPropertiesAlgorithm;
class UltrasoundSweep;

/// The older properties dialog of one or more sweeps, the panel of SweepPropertiesAlgorithm:
/// the host's tabbed tracking dialog (calibration, registration, temporal offset and frame
/// size, written into every sweep) with what is particular to ultrasound.
///
/// - A fourth tab "Fan" edits the main (first) sweep's frame geometry in three places kept in
///   step (FanGeometryPanel): the geometry editor, a draggable fan in the first 2D view and a
///   fan outline in the first 3D view at the sweep's pose. Both drawings are shown only while
///   the "Fan" tab is current and the main sweep is selected. "Initialize" fits a default fan
///   to every sweep, the "Mask" menu toggles a shared fan mask or blanks the outside of the
///   fan, "Crop" crops the frames to the fan (and cannot be reset).
/// - The calibration editor shows the calibration to the probe tip or to the image centre
///   (CalibrationMatrixWidget); the data always keeps it to the image centre.
/// - "Align to Main Axis" on the registration tab moves the registration onto the sweep's
///   main axis; stored tracking results can be applied by number.
///
/// "Reset" puts back the tracking values, the frame size and the geometries the sweeps had
/// when the panel opened (or after the last crop). A failing step (a fan mask refusing the
/// geometry, a conversion without a valid descriptor) is logged and shown in a message box
/// and never leaves a slot; the geometry stays as it was.
class VELKARON_US_EXPORT SweepProperties : public TrackedSharedImageSetPropertiesLegacy, public ManipulatorListener {
  Q_OBJECT

public:
  /// The index of the "Fan" tab, after the host dialog's three.
  static constexpr int fanTabIndex = 3;

  explicit SweepProperties(SweepPropertiesAlgorithm* algorithm);
  ~SweepProperties() override;

  void init() override;
  void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) override;
  /// `m` in the editor's convention; stored to the image centre (M * G^-1 from the probe tip).
  void updateCal(const Eigen::Matrix4d& m) override;
  void resetValues() override;
  /// The host dialog's signal, then sweepPropertiesChanged(main sweep).
  void emitImageSetPropertiesChangedSignal() override;
  /// The drawings, the geometry editor and the calibration editor follow the main sweep's
  /// geometry; the sweep display panel is told.
  void updateGeometry();

  UltrasoundSweep& mainSweep() const;
  FrameGeometryWidget* geometryWidget() const { return m_geometryWidget; }
  InteractiveFanAnnotation* fanAnnotation() const { return m_fan.annotation(); }
  GlFanGeometry* fanOutline3D() const { return m_fan.outline3D(); }
  QMenu* maskMenu() const { return m_fan.maskMenu(); }
  const std::vector<SweepTrackingProperties::ResultItem>& results() const { return m_results; }

public Q_SLOTS:
  void updateGUI() override;
  void initGeometry();
  void setMainAxisReg();
  void resultAdd();
  void resultClear();
  /// Applies stored result n (1-based, limited to the stored range); nothing, with a warning
  /// in the log, when none is stored.
  void resultNum(int n);
  void propertiesTabChanged(int index) override;
  void maskFan();
  void maskZero();
  void cropFan();
  void onSelectedDataChanged(const DataList& selected) override;
  void onFrameGeometryChanged(const Velkaron::US::FrameGeometry& geometry);

Q_SIGNALS:
  /// A sweep's properties changed (for the host's tracked-image-set display).
  void sweepPropertiesChanged(Velkaron::US::UltrasoundSweep* sweep);

protected:
  TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent) override;
  void updateCalibrationGUI() override;

private:
  void storeResetState();
  void addFanTab();
  void addMainAxisButton();
  void connectSweepSignals();
  void connectTrackedImageSetDisplay();
  /// Shows or hides both drawings as the tab and the selection say.
  void showFan();
  void applyFanMode(FrameGeometryPropertiesAlgorithm::FanMode mode);
  bool guarded(const QString& what, const std::function<void()>& step,
               FanGeometryPanel::GeometryOnFailure onFailure = FanGeometryPanel::RestoreGeometry);

  SweepPropertiesAlgorithm* m_algorithm;
  std::vector<std::unique_ptr<FrameGeometry>> m_storedGeometries;
  Eigen::Vector2d m_storedSize = Eigen::Vector2d::Zero();
  std::vector<SweepTrackingProperties::ResultItem> m_results;
  FrameGeometryWidget* m_geometryWidget;
  FanGeometryPanel m_fan;
  QWidget* m_fanTab = nullptr;
  bool m_fanTabActive = false;
  bool m_sweepSelected = true;
};

}  // namespace Velkaron::US
