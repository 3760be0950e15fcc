#pragma once

#include "us/calibration/SweepCalibrationData.h"
#include "us/UsExport.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace Velkaron {
class Properties;
}

namespace Velkaron::US {

/// A calibration file (".vkc") opened to be updated: the store it holds and everything else
/// in it, so that writing a changed store back loses nothing the store does not read.
///
/// A file is of this kind when it is missing or empty (a new file), or a property file whose
/// root holds nothing or at least one "Calibration" block. Another property file (a settings
/// file) is refused, and so is a file holding a calibration the store refuses (a matrix that
/// is not rigid): written back without it, the file would lose it. Refused files are never
/// written.
class VELKARON_US_EXPORT CalibrationFile {
public:
  /// The file is not a calibration file: not a property file, or one without calibrations.
  struct NotACalibrationFile : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  /// Reads `path`. Throws NotACalibrationFile, or std::runtime_error for a calibration the
  /// store refuses, naming the file and the reason.
  explicit CalibrationFile(std::string path);
  ~CalibrationFile();
  CalibrationFile(const CalibrationFile&) = delete;
  CalibrationFile& operator=(const CalibrationFile&) = delete;

  const std::string& path() const { return m_path; }
  /// The calibrations the file holds (none for a new file).
  const SweepCalibrationData& store() const { return m_store; }

  /// Replaces the file (atomically) with `store`'s "Calibration" blocks after everything else
  /// the file held: blocks that are not calibrations, legacy and unreadable "Calibration"
  /// blocks, and the root's parameters, each as it was. Throws std::runtime_error naming the
  /// file and the reason when it cannot be written; the file then stays as it was.
  void write(const SweepCalibrationData& store) const;

private:
  std::string m_path;
  SweepCalibrationData m_store;
  /// The file's root without the calibrations the store took.
  std::unique_ptr<Properties> m_kept;
};

}  // namespace Velkaron::US
