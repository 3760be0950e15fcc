#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "us/UsExport.h"

#include <optional>
#include <string>

namespace Velkaron::US {

class SweepCalibrationData;

/// Opens a calibration file (".vkc") for editing, and reads and writes such files.
///
/// compute() loads the location; a missing or unreadable file, or one saving could not write
/// back whole (CalibrationFile refuses it), ends with status 1 and the reason. A loaded
/// file is shown in the calibration file editor, queued to the GUI thread's event loop;
/// the file changes only when the user saves the editor.
class VELKARON_US_EXPORT SweepCalibrationDataIO : public IoAlgorithm {
public:
  SweepCalibrationDataIO();
  ~SweepCalibrationDataIO() override;

  /// Compatible with no input data only.
  static bool createCompatible(const DataList& inputs, Algorithm** out);
  std::vector<std::string> supportedFileExtensions() const override { return {"vkc"}; }
  void compute() override;

  /// The store of a calibration file; empty (and logged) when the file is missing, not a
  /// property file or gives one probe and tracker twice. A property file without calibrations
  /// gives an empty store.
  static std::optional<SweepCalibrationData> load(const std::string& path);
  /// Writes `data` into the calibration file `path` (CalibrationFile: its calibrations are
  /// replaced, everything else it holds is kept); false (and logged), the file untouched,
  /// when it is not a calibration file, holds a calibration the store refuses, or could not
  /// be written.
  static bool save(const std::string& path, const SweepCalibrationData& data);
};

}  // namespace Velkaron::US
