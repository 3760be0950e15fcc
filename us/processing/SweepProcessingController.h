#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <functional>
#include <memory>
#include <vector>

class Ui_SweepProcessingController;

namespace Velkaron::US {

class SweepProcessingAlgorithm;

/// The panel of SweepProcessingAlgorithm: the sweep's analysis, the frames to keep ("All",
/// "Selection", or a typed list under "Custom"), the fan mask with its top margin, resampling
/// by spacing, width or height with the resulting frame size in the main window's status bar,
/// duplicate removal, skipping of oversampled frames and "Create New", and "Compute".
///
/// While "Custom" is chosen the typed list is the sweep's frame selection and the main
/// window's frame-selection tool is disabled (enabled again when the panel closes).
/// "Compute" runs the algorithm (frame mode Selection for "Selection" and "Custom"), adds a
/// new sweep to the data model and reports the run to the main window. The analysis is made
/// once, by init().
///
/// The algorithm throws on a sweep without frames; every handler catches that, logs it
/// (level 4, category "SweepProcessingController") and shows it in a message box.
class VELKARON_US_EXPORT SweepProcessingController : public AlgorithmController {
  Q_OBJECT

public:
  explicit SweepProcessingController(SweepProcessingAlgorithm* algorithm);
  ~SweepProcessingController() override;

  void init() override;

public Q_SLOTS:
  /// 0 "Spacing", 1 "Width", 2 "Height": shows the spacing or the size box, the latter with
  /// the width or height that the current spacing gives.
  void onResampleTarget(int target);
  void onsetSpacing(double spacing);
  /// A width (target 1) or height (target 2) in pixels: the spacing follows.
  void onsetResolution(int value);
  void onCompute();

private:
  void onFrameModeChanged(int mode);
  void onFramesTextChanged();
  /// The typed frame list, read as the host's property system reads an integer list.
  std::vector<int> typedFrames() const;
  void setFrameSelectionToolEnabled(bool enabled) const;
  void showTargetResolution(const QString& message) const;
  /// Runs `step`; an exception is logged and shown. False when it threw.
  bool guarded(const std::function<void()>& step);

  SweepProcessingAlgorithm* m_processing;
  std::unique_ptr<Ui_SweepProcessingController> m_form;
};

}  // namespace Velkaron::US
