#include "us/calibration/SweepCalibrationDataIO.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "us/calibration/CalibrationFile.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationFileDialog.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>
#include <stdexcept>

namespace Velkaron::US {

SweepCalibrationDataIO::SweepCalibrationDataIO() : IoAlgorithm(IoMode::Read, File) {}

SweepCalibrationDataIO::~SweepCalibrationDataIO() = default;

bool SweepCalibrationDataIO::createCompatible(const DataList& inputs, Algorithm** out) {
  if (!inputs.empty())
    return false;
  if (out)
    *out = new SweepCalibrationDataIO();
  return true;
}

namespace {
/// The store of `path` read as saving the editor writes it back: a settings file, or a file
/// holding a calibration the store refuses, would open as a list that saving could not put
/// back (or would put back without that calibration), so neither opens.
std::optional<SweepCalibrationData> loadForEditing(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) {
    Log::log(Log::Error, "", "File does not exist: '" + path + "'");
    return std::nullopt;
  }
  try {
    return CalibrationFile(path).store();
  } catch (const std::exception& e) {
    Log::log(Log::Error, "", std::string("Cannot edit the calibration file: ") + e.what());
    return std::nullopt;
  }
}
}  // namespace

void SweepCalibrationDataIO::compute() {
  const std::string path = location();
  std::optional<SweepCalibrationData> data = loadForEditing(path);
  if (!data) {
    setStatus(Error);
    return;
  }
  // The editor is modal and lives in the GUI thread; compute may run on any thread and
  // does not wait for the user.
  if (auto* application = QCoreApplication::instance())
    QMetaObject::invokeMethod(
      application, [path, store = std::move(*data)]() mutable { SweepCalibrationFileDialog::edit(path, store); },
      Qt::QueuedConnection);
  setStatus(Success);
}

std::optional<SweepCalibrationData> SweepCalibrationDataIO::load(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) {
    Log::log(Log::Error, "", "File does not exist: '" + path + "'");
    return std::nullopt;
  }
  std::unique_ptr<Properties> root;
  try {
    root = PropertiesXml::loadFile(path);
  } catch (const std::exception& e) {
    Log::log(Log::Error, "", std::string("Could not parse properties: ") + e.what());
    return std::nullopt;
  }
  if (!root) {
    Log::log(Log::Error, "", "Could not parse properties");
    return std::nullopt;
  }
  SweepCalibrationData data;
  try {
    data.configure(root.get());
  } catch (const std::runtime_error& e) {
    Log::log(Log::Error, "", "Cannot read the calibration file '" + path + "': " + e.what());
    return std::nullopt;
  }
  return data;
}

bool SweepCalibrationDataIO::save(const std::string& path, const SweepCalibrationData& data) {
  try {
    CalibrationFile(path).write(data);
  } catch (const std::exception& e) {
    Log::log(Log::Error, "", std::string("Could not save calibration file: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace Velkaron::US
