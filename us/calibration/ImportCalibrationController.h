#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

class QLabel;
class QPushButton;

namespace Velkaron::US {

class ImportCalibrationAlgorithm;
class SweepCalibrationDataWidget;

/// Panel of the calibration import: pick a calibration file, apply the matching calibration
/// in one step, or preview the file's entries one by one on all sweeps; Reset restores the
/// calibrations the sweeps had, Accept keeps the one applied last.
class VELKARON_US_EXPORT ImportCalibrationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit ImportCalibrationController(ImportCalibrationAlgorithm* algorithm);
  ~ImportCalibrationController() override;

  void init() override;
  void onFileSelect();
  void onCalibrationDataChanged();

  SweepCalibrationDataWidget* dataWidget() const { return m_dataWidget; }
  QPushButton* acceptButton() const { return m_acceptButton; }
  QPushButton* resetButton() const { return m_resetButton; }
  QLabel* noteLabel() const { return m_noteLabel; }

private:
  void onSelectionChanged();
  void onReset();

  ImportCalibrationAlgorithm* m_importAlgorithm;
  SweepCalibrationDataWidget* m_dataWidget = nullptr;
  QPushButton* m_acceptButton = nullptr;
  QPushButton* m_resetButton = nullptr;
  QLabel* m_noteLabel = nullptr;
};

}  // namespace Velkaron::US
