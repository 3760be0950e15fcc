/*
 * Adds one sweep's calibration, converted from the image centre to the probe tip, to a calibration
 * file. compute loads the file's store, adds the matrix under the probe and tracker key and writes
 * the store back. The status is set to Error at the start, so each early return reports failure
 * unless it sets another status, and Success is set only after the write.
 */
#include "us/calibration/ExportCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/CalibrationFile.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/sweep/UltrasoundSweep.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace Velkaron::US {

ExportCalibrationAlgorithm::ExportCalibrationAlgorithm(const UltrasoundSweep& sweep) : m_sweep(sweep) {
  path.setAttribute("type", "OpenFile");
  path.setAttributes("label: 'Calibration file', description: 'the .vkc file the calibration is added to "
                     "(made when missing)'");
}

ExportCalibrationAlgorithm::~ExportCalibrationAlgorithm() = default;

bool ExportCalibrationAlgorithm::createCompatible(const DataList& inputs, Algorithm** out) {
  if (inputs.size() != 1)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(inputs[0]);
  if (!sweep || sweep->numTracking() == 0)
    return false;
  // A null out only asks whether the inputs fit. The new object is handed to the caller and keeps
  // a reference to the sweep, which must outlive it.
  if (out)
    *out = new ExportCalibrationAlgorithm(*sweep);
  return true;
}

std::vector<OutputGate::Target> ExportCalibrationAlgorithm::filesToWrite() const {
  // Reads the current path, so the path must be set before the output gate asks for the targets.
  return OutputGate::namedBySetting(path.name(), path.value());
}

void ExportCalibrationAlgorithm::compute() {
  setStatus(Error);
  const TrackingSequence* tracking = m_sweep.numTracking() > 0 ? m_sweep.tracking(-1) : nullptr;
  if (!tracking) {
    Log::log(Log::Error, "", "Sweep does not contain any tracking, no calibration matrix exported");
    return;
  }
  const std::string file = path.value();
  std::error_code error;
  // The error_code overloads do not throw. A missing path passes this check, since the file may be
  // created.
  if (std::filesystem::exists(file, error) && !std::filesystem::is_regular_file(file, error)) {
    Log::log(Log::Error, "", "Existing path must be a file");
    setStatus(PathIsNotAFile);
    return;
  }
  std::unique_ptr<CalibrationFile> calibrationFile;
  // Exceptions of other types leave compute with the status still at Error.
  try {
    calibrationFile = std::make_unique<CalibrationFile>(file);
  } catch (const CalibrationFile::NotACalibrationFile& e) {
    Log::log(Log::Error, "", std::string("Selected output file is not a calibration file: ") + e.what());
    return;
  } catch (const std::runtime_error& e) {
    Log::log(Log::Error, "", e.what());
    return;
  }
  // Changes go into this copy and reach the file only through write below, so a refused matrix
  // leaves the file as it was.
  SweepCalibrationData store = calibrationFile->store();
  const ProbeTrackerPair key = SweepCalibrator::findProbeTrackerPair(m_sweep, *tracking);
  const Eigen::Matrix4d tipOfProbe =
    SweepCalibrator::convertImageCenterToTipOfProbe(tracking->calibration(), m_sweep.frameGeometry());
  // Saving the store without the refused matrix would report an export that did not happen.
  if (!store.addTipOfProbeCalibration(tipOfProbe, key))
    return;
  try {
    calibrationFile->write(store);
  } catch (const std::runtime_error& e) {
    Log::log(Log::Error, "", "Could not save calibration file " + file + ": " + e.what());
    return;
  }
  Log::log(Log::Info, "", "Exported calibration " + key.string() + " to " + file);
  setStatus(Success);
}

}  // namespace Velkaron::US
