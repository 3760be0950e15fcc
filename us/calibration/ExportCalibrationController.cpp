/*
 * Runs the calibration export from a save dialog alone. init defers run to the event loop; run
 * asks for a file through getFilePath, gives it to the algorithm, computes and closes. Cancelling
 * the dialog skips the computation but still closes.
 */
#include "us/calibration/ExportCalibrationController.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"

#include <QFileInfo>
#include <QTimer>

namespace Velkaron::US {

namespace {
// The panel's global settings block ("ExportCalibrationController/outputFolder", ...), written
// all or nothing through the output gate's writer.
constexpr const char* kSettingsBlock = "ExportCalibrationController";
constexpr const char* kExportFolderKey = "outputFolder";
constexpr const char* kExportNameKey = "outputName";
}  // namespace

ExportCalibrationController::ExportCalibrationController(ExportCalibrationAlgorithm& algorithm)
    : AlgorithmController(&algorithm), m_exportAlgorithm(algorithm) {}

ExportCalibrationController::~ExportCalibrationController() = default;

void ExportCalibrationController::init() {
  // The zero delay lets init return before the dialog opens and the controller closes itself.
  // Passing this as context drops the call if the controller is destroyed first.
  QTimer::singleShot(0, this, &ExportCalibrationController::run);
}

QString ExportCalibrationController::getFilePath() {
  Properties settings = GlobalSettings::block(kSettingsBlock).value_or(Properties(kSettingsBlock));
  const QString folder = QString::fromStdString(settings.param<std::string>(kExportFolderKey));
  const QString name = QString::fromStdString(settings.param<std::string>(kExportNameKey, "calibrations.vkc"));
  // Without a remembered folder the dialog starts from the bare name; with folder /data and name
  // a.vkc it starts from /data/a.vkc.
  const QString start = folder.isEmpty() ? name : folder + "/" + name;
  const QString file = Dialogs::getSaveFileName(parentWidget(), tr("Select output calibration file"), start,
                                                tr("Velkaron Calibration File (*.vkc);;All Files (*)"));
  if (!file.isEmpty()) {
    const QFileInfo info(file);
    settings.setParam<std::string>(kExportFolderKey, info.absolutePath().toStdString());
    settings.setParam<std::string>(kExportNameKey, info.fileName().toStdString());
    // Stored before the export runs, so the choice is remembered even if the export fails. A
    // cancelled dialog leaves the settings alone.
    GlobalSettings::setBlock(settings);
  }
  return file;
}

void ExportCalibrationController::run() {
  const QString file = getFilePath();
  if (!file.isEmpty()) {
    // Must come before computeInGate, because filesToWrite names its target from this value.
    m_exportAlgorithm.path.setValue(file.toStdString());
    try {
      // Every status other than Success gives the same message, including the one for a path that
      // names a folder.
      if (computeInGate(m_exportAlgorithm) != Algorithm::Success)
        Dialogs::information(parentWidget(), tr("Export calibration"), tr("Could not export calibration"));
      else
        Log::log(Log::Info, "", "Calibration successfully saved");
    } catch (const std::exception& failure) {
      showFailure(failure);  // a refused file (before anything was read) or an exception, as it is
    }
  }
  // Reached after success, failure and cancelling alike. The argument tells whether a file was
  // chosen, not whether the export worked.
  closeAlgorithm(!file.isEmpty());
}

}  // namespace Velkaron::US
