#pragma once

#include "us/UsExport.h"

#include <string>

namespace Velkaron::US {

class SweepCalibrationData;

/// The modal editor of a calibration file: the store's editor widget, "Merge calibration
/// file ..." and Save / Cancel. Only Save writes the file.
class VELKARON_US_EXPORT SweepCalibrationFileDialog {
public:
  /// Edits `store` (the content of the file at `path`) modally. Returns true when the user
  /// saved and the file was written; a failed save is shown in a message box.
  static bool edit(const std::string& path, SweepCalibrationData& store);
};

}  // namespace Velkaron::US
