#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/Selection.h"
#include "us/UsExport.h"

#include <QPointer>

#include <memory>
#include <vector>

class Ui_SweepMotionController;

namespace Velkaron::US {

class AnalyzeMotion;
class SweepMotion;

/// The panel of the sweep motion algorithm ("Sweep Motion").
///
/// It chooses the motion model and its settings, the blending of the modelled motion with
/// the recorded poses and the stream those come from, and plots the per-frame error of the
/// written motion beside the views. Every change of a control is applied at once
/// (onParsChanged): the settings go to the algorithm, which computes the motion again.
///
/// It also drives a piecewise optimisation ("Compute All"): it hands one piece of the sweep
/// after another to an outside optimiser through runOptimizer(true) and moves on when that
/// optimiser calls onOptimizationComplete(). The piece in work is the sweep's frame selection;
/// the selection from before "Compute All" comes back after the last piece. Listeners connect
/// by the names numParsChanged(int), runOptimizer(bool) and onOptimizationComplete(), which
/// therefore stay as they are.
///
/// Its group "Motion Estimation" estimates the sweep's motion from its images (AnalyzeMotion)
/// and plots one component beside the same component from the tracking, with their mean
/// difference and correlations; it changes neither poses nor model. While an estimation exists
/// its plot replaces the error plot.
///
/// Without a main window (tests, dialogs) the plot stands alone, no status line is shown and
/// the estimation's result images are dropped.
class VELKARON_US_EXPORT SweepMotionController : public AlgorithmController {
  Q_OBJECT

public:
  explicit SweepMotionController(SweepMotion* algorithm);
  ~SweepMotionController() override;

  /// Fills the model list, shows the algorithm's state, connects the controls and computes
  /// the first motion.
  void init() override;
  /// Shows the algorithm's settings and model in the controls, silently except for the
  /// "Rigid" / "Shift:" choice (a change there applies the controls again). Called from
  /// another thread, it runs later on the panel's thread.
  void onAlgorithmParametersChanged() override;

  /// Redraws the error plot (or, once there is an estimation, the estimation plot) for the
  /// sweep's frame selection; runs on every change of it.
  void selectionChanged();
  /// Shows the controls of the model at position `t` of the model list, hides the others.
  void modeChangedUpdateUI(int t);

  /// Pearson and Spearman correlation of the first min(|a|, |b|) values (MotionCorrelation).
  static double correlation(const std::vector<double>& a, const std::vector<double>& b);
  static double spearmanCorrelation(const std::vector<double>& a, const std::vector<double>& b);

  /// The last motion estimation, or null before the first "Estimate".
  const AnalyzeMotion* analysis() const { return m_analysis.get(); }
  /// The error plot, or null before the first plot.
  PlotView* plotView() const { return m_plotView.data(); }
  /// Whether a piecewise optimisation started by "Compute All" is running.
  bool isStepping() const { return m_stepping; }

Q_SIGNALS:
  /// The algorithm's number of parameters is now `count`.
  void numParsChanged(int count);
  /// Asks the listener to optimise now (always the motion parameters only) and to call
  /// onOptimizationComplete() when done.
  void runOptimizer(bool onlyMotionParameters);

public Q_SLOTS:
  void onModeChanged(int t);
  /// Applies every control to the algorithm and computes the motion.
  void onParsChanged();
  void onReplaceSeparate(bool separate);
  void onReplaceStream();
  void onRegister();
  /// Runs a new motion estimation and shows it.
  void onEstimate();
  /// Redraws the estimation plot of the chosen component; nothing without an estimation.
  void onEstimationPar();
  /// Searches the two "Motion Z" weights that make the estimate follow the tracking best and
  /// sets the sliders; nothing without an estimation, and the sliders stay when the search
  /// finds nothing (no common samples, a mean of zero).
  void onOptimizeWeights();
  void onNextPiece();
  void onComputeAllPieces();
  void onExposeAllPiecewiseParameters(bool on);
  void onAcceptAndAddNew();
  /// Moves the piecewise optimisation on; does nothing unless one is running, so listeners
  /// may call it after every optimisation of their own.
  void onOptimizationComplete();

private:
  void connectControls();
  void applyModelControls(int t);
  void showErrorPlot();
  void showStatusLine(const QString& text);
  /// Emits numParsChanged when the count differs from `before`.
  void reportParameterCount(int before);
  /// The first piece of "Compute All" as the sweep's selection.
  void selectFirstPiece(int slab);
  /// Makes the plot when there is none yet (beside the views in a main window); true when it
  /// made one.
  bool ensurePlotView();
  void showEstimatedComponent(const std::vector<std::vector<double>>& columns, int component);

  SweepMotion* m_motion;
  std::unique_ptr<Ui_SweepMotionController> m_ui;
  std::unique_ptr<AnalyzeMotion> m_analysis;
  QPointer<PlotView> m_plotView;
  bool m_stepping = false;
  Selection m_pieceSelection;
};

}  // namespace Velkaron::US
