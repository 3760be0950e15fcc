#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

namespace Velkaron::US {

class ExportCalibrationAlgorithm;

/// Exports a sweep's calibration without a panel: once set up, asks for the calibration
/// file (folder and name remembered in the Qt settings), runs the export and closes.
class VELKARON_US_EXPORT ExportCalibrationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit ExportCalibrationController(ExportCalibrationAlgorithm& algorithm);
  ~ExportCalibrationController() override;

  /// Schedules run() on the event loop.
  void init() override;
  std::vector<int> supportedLocations() const override { return {NoPanel}; }
  int preferredLocation() const override { return NoPanel; }

  /// The file chosen in the save dialog; empty when cancelled.
  QString getFilePath();

public Q_SLOTS:
  void run();

private:
  ExportCalibrationAlgorithm& m_exportAlgorithm;
};

}  // namespace Velkaron::US
