#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron::US {

class UltrasoundSweep;

/// Adds the tracking calibration of a sweep, converted to the tip of the probe, to a
/// calibration file under the sweep's probe/tracker key, creating the file or merging into
/// it (CalibrationFile: what else the file holds is kept). Status 0 when written; 1, the file
/// untouched, when the sweep has no tracking, the file is not a calibration file (another
/// property file among them) or holds a calibration the store refuses, the matrix is not
/// rigid, or the file cannot be written; 2 when "path" names a folder.
class VELKARON_US_EXPORT ExportCalibrationAlgorithm : public Algorithm {
public:
  enum ExportStatus : int { PathIsNotAFile = 2 };

  explicit ExportCalibrationAlgorithm(const UltrasoundSweep& sweep);
  ~ExportCalibrationAlgorithm() override;

  /// Exactly one sweep that has tracking.
  static bool createCompatible(const DataList& inputs, Algorithm** out);
  void compute() override;
  /// The calibration file at "path".
  std::vector<OutputGate::Target> filesToWrite() const override;

  Parameter<std::string> path{"path", std::string(), this};

private:
  const UltrasoundSweep& m_sweep;
};

}  // namespace Velkaron::US
