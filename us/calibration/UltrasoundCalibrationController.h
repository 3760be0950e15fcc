#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <QPointer>

#include <memory>
#include <vector>

class Ui_UltrasoundCalibrationController;

namespace Velkaron {
class DisplayWidgetMulti;
class ImageView2D;
class OptimizationDialog;
class TrackedSharedImageSetPropertiesAlgorithm;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundCalibration;
class UltrasoundSweep;

/// The panel of the image-based calibration: similarity measure, frame limit, minimum overlap,
/// pairing and masking; the optimisation through an OptimizationDialog; one evaluation
/// ("Evaluate", reported in the status bar); reset to the state when the algorithm was made;
/// and the flip when the poses determine the calibration only up to one.
///
/// A 2D preview view beside the main views shows the partner sweep resliced on the plane of
/// the frame the user looks at, over that frame; it follows focus changes (one refresh per
/// change) and every optimiser step. The host's tracking panels of the sweeps show the
/// calibration; calibration or size edits made there are copied to every sweep. With a sweep
/// motion algorithm open on each of two sweeps, the optimisation moves registration and
/// motion instead of the calibration.
class VELKARON_US_EXPORT UltrasoundCalibrationController : public AlgorithmController {
  Q_OBJECT

public:
  explicit UltrasoundCalibrationController(UltrasoundCalibration* algorithm);
  ~UltrasoundCalibrationController() override;

  void init() override;
  void onSelectedDataChanged(const DataList& selected) override;

  /// Refreshes the preview: the reslice for the focus frame of the sweep last looked at, and
  /// that frame.
  void updateMPR();
  /// Records the image size of every sweep, against which the next size edit is measured.
  void definePreviousSizes();
  /// A sweep's frame selection or focus changed.
  void selectionChanged(const SharedImageSet* set);
  /// Index of the sweep in the algorithm, -1 when it is none of its sweeps.
  int whichSweep(const UltrasoundSweep* sweep) const;

  ImageView2D* previewView() const;
  OptimizationDialog* optimizationDialog() const;
  /// The tracking-properties algorithms this panel opened (null where the factory gave none).
  const std::vector<TrackedSharedImageSetPropertiesAlgorithm*>& propertiesAlgorithms() const {
    return m_propertiesAlgorithms;
  }
  /// Whether a sweep motion algorithm on each sweep drives the optimisation.
  bool motionCoupled() const { return m_motionCoupled; }

Q_SIGNALS:
  /// After every change of the sweeps' calibrations that the panel caused.
  void calibrationChanged();

public Q_SLOTS:
  void onSetSM(int index);
  void onSetPatchSize(int value);
  void onSetMinOverlap(int percent);
  void onSetUseSweeps(int which);
  void onSetMultiMode(int index);
  void onSetMask(bool on);
  void onSetShow(bool on);
  void onRun();
  void onInit();
  void onReset();
  void onEval();
  void onCalibrationChanged(const Data* data);
  void onNumMotionParsChanged();
  void onFlip();

private:
  void connectSweeps();
  void coupleMotions();
  void connectControls();
  void showSolvability();
  void addCalibrationParameters();
  void addPreviewView();
  void openPropertiesPanels();
  void openPropertiesPanel(const std::vector<int>& sweepIndices, bool linked);
  bool calibrationLinked() const;
  /// updateMPR and a redraw when "show" is ticked.
  void refreshPreview();
  void afterCalibrationChange(bool recordSizes);
  bool showTicked() const;
  Eigen::Vector2d sizeOf(int sweepIndex) const;

  UltrasoundCalibration* m_algorithm;
  std::unique_ptr<Ui_UltrasoundCalibrationController> m_ui;
  QPointer<OptimizationDialog> m_optimizationDialog;
  std::vector<TrackedSharedImageSetPropertiesAlgorithm*> m_propertiesAlgorithms;
  QPointer<ImageView2D> m_previewView;
  /// The display the preview view was added to (the panel may leave its main window first).
  QPointer<DisplayWidgetMulti> m_display;
  int m_lastSweep = 0;
  int m_lastFocus = -1;
  bool m_updatingPreview = false;
  /// Set while the panel itself changes the sweeps (runs, evaluations, previews, the copy of
  /// an edit), whose change notifications are not edits of the user.
  bool m_changingSweeps = false;
  bool m_motionCoupled = false;
  SharedImageSet m_previewSet;
  SharedImageSet m_frameSet;
  std::vector<Eigen::Vector2d> m_previousSizes;
};

}  // namespace Velkaron::US
