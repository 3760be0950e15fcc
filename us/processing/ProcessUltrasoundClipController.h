#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron::US {

class ProcessUltrasoundClip;
class ProcessUltrasoundController;
class Ui_ProcessUltrasoundClipController;

/// The panel of "Ultrasound;Process Ultrasound Clip": three ways to define the clip's fan
/// ("Detect", "Whole image", "Default value"), the frame processing panel embedded for the
/// processing parameters and the fan outline (always the fan of the input frames), the
/// clip's three options and "Process Clip", which runs the algorithm, adds its output to the
/// data model on success and closes the panel (accepted exactly on success).
class VELKARON_US_EXPORT ProcessUltrasoundClipController : public AlgorithmController {
  Q_OBJECT

public:
  explicit ProcessUltrasoundClipController(ProcessUltrasoundClip* algorithm, QWidget* parent = nullptr);
  ~ProcessUltrasoundClipController() override;

  void init() override;
  /// The fan is shown only while the selection holds the clip.
  void onSelectedDataChanged(const DataList& selection) override;

  ProcessUltrasoundController* processingPanel() const { return m_processingPanel.get(); }
  const Ui_ProcessUltrasoundClipController& ui() const { return *m_ui; }

public Q_SLOTS:
  void updateGUI(bool updateChild);
  /// Detects the fan and logs whether it worked.
  void onDetectGeometry();
  void onCompute();

private:
  void enableConvertToSweep();

  ProcessUltrasoundClip* m_clip;
  std::unique_ptr<ProcessUltrasoundController> m_processingPanel;
  std::unique_ptr<Ui_ProcessUltrasoundClipController> m_ui;
};

}  // namespace Velkaron::US
