#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/UsExport.h"

#include <QPointer>

#include <memory>

class Ui_SliceToVolumeRegistrationController;


namespace Velkaron {
class Properties;
struct DeformationEvent;
class Deformation;
class DisplayWidgetMulti;
class ImageView2D;
class OptimizationDialog;
class PlotView;
class RegistrationReportLabel;
}  // namespace Velkaron

namespace Velkaron::US {

class SliceToVolumeRegistrationAlgorithm;
class SweepTrackingProperties;

/// The panel of "Slice to Volume Registration": the similarity settings and simulation
/// parameters, which re-score at once; the compared (or simulated) image in an extra 2D view
/// and the similarity in the status bar; the run through an optimisation dialog with a live
/// plot of the similarity per evaluation; the link to an open sweep-motion panel (its
/// parameters join the dialog, it can ask for runs) and tracking-properties panel (results);
/// "Reslice" of the volume along the sweep with its deformations (three inputs only); and the
/// last run's report below the controls until the next run.
class VELKARON_US_EXPORT SliceToVolumeRegistrationController : public AlgorithmController {
  Q_OBJECT

public:
  explicit SliceToVolumeRegistrationController(SliceToVolumeRegistrationAlgorithm* algorithm);
  ~SliceToVolumeRegistrationController() override;

  void init() override;
  void onAlgorithmParametersChanged() override;
  void onAlgorithmOutputChanged() override;
  /// "mLModelFilePath": into the line edit and the algorithm; shows the ML controls.
  void configure(const Properties* p);
  /// "mLModelFilePath", only while "ML" is the measure.
  void configuration(Properties* p) const;

  /// Scores the current state and shows the simulation's status text in the status bar.
  void compute();
  /// A new focus frame re-scores in single-frame mode; the same focus in multi-frame mode.
  void selectionChanged();
  /// Follows a probe deformation changed elsewhere: sliders and simulation take its values.
  void onDeformationEvent(const DeformationEvent& event);
  void setSweepTrackingProperties(SweepTrackingProperties* panel);

  OptimizationDialog* optimizationDialog() const;
  ImageView2D* resultView() const;
  PlotView* plotView() const;

Q_SIGNALS:
  void registrationFinished();

public Q_SLOTS:
  void onUSRegSimilarityMeasure(int measure);
  void onUSRegSimGPU(bool gpu);
  void onUSRegLC2PatchSize(int size);
  void onUSRegDownsampling(int factor);
  void onUSRegLC2DebugOut(bool on);
  void onUSRegSingleFrame(bool single);
  void onUSRegAttenuation(int percent);
  void onUSRegGain(int percent);
  void onUSRegDeformation(int percent);
  void onUSRegCompression(int percent);
  void onUSRegDefOrigin(bool modify);
  void onUSRegUpdateGUI();
  void onUSRegDeformable(bool on);
  void onUSRegMoveVolume(bool move);
  void onUSRegShowSim(bool on);
  void onInteractiveUpdate();
  void onRunUltrasoundReg();
  void onReslice();
  void onMLModelFilePath();
  void onNumMotionParsChanged(int motionParameters);
  void onRunOptimization(bool motionOnly);

private:
  void linkOpenPanels(int& motionParameters);
  void connectControls();
  void connectDeformation();
  void addViews();
  void showMlControls(bool shown);
  void updatePlot();

  std::unique_ptr<Ui_SliceToVolumeRegistrationController> m_ui;
  SliceToVolumeRegistrationAlgorithm* m_algorithm;
  QPointer<SweepTrackingProperties> m_trackingProperties;
  QPointer<OptimizationDialog> m_dialog;
  QPointer<DisplayWidgetMulti> m_display;
  QPointer<ImageView2D> m_resultView;
  QPointer<PlotView> m_plot;
  SharedImageSet m_shown;
  const Deformation* m_connectedDeformation = nullptr;
  int m_lastFocusFrame = -1;
  int m_lastPlottedEvaluation = 0;
  RegistrationReportLabel* m_report = nullptr;
};

}  // namespace Velkaron::US
