#include "us/calibration/ExportCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"

#include <QFileInfo>
#include <QSettings>
#include <QTimer>

namespace Velkaron::US {

namespace {
constexpr const char* kExportFolderKey = "ExportCalibrationController/outputFolder";
constexpr const char* kExportNameKey = "ExportCalibrationController/outputName";
}  // namespace

ExportCalibrationController::ExportCalibrationController(ExportCalibrationAlgorithm& algorithm)
    : AlgorithmController(&algorithm), m_exportAlgorithm(algorithm) {}

ExportCalibrationController::~ExportCalibrationController() = default;

void ExportCalibrationController::init() {
  QTimer::singleShot(0, this, &ExportCalibrationController::run);
}

QString ExportCalibrationController::getFilePath() {
  QSettings settings;
  const QString folder = settings.value(kExportFolderKey).toString();
  const QString name = settings.value(kExportNameKey, "calibrations.vkc").toString();
  const QString start = folder.isEmpty() ? name : folder + "/" + name;
  const QString file = Dialogs::getSaveFileName(parentWidget(), tr("Select output calibration file"), start,
                                                tr("Velkaron Calibration File (*.vkc);;All Files (*)"));
  if (!file.isEmpty()) {
    const QFileInfo info(file);
    settings.setValue(kExportFolderKey, info.absolutePath());
    settings.setValue(kExportNameKey, info.fileName());
  }
  return file;
}

void ExportCalibrationController::run() {
  const QString file = getFilePath();
  if (!file.isEmpty()) {
    m_exportAlgorithm.path.setValue(file.toStdString());
    try {
      if (computeInGate(m_exportAlgorithm) != Algorithm::Success)
        Dialogs::information(parentWidget(), tr("Export calibration"), tr("Could not export calibration"));
      else
        Log::log(Log::Info, "", "Calibration successfully saved");
    } catch (const std::exception& failure) {
      showFailure(failure);  // a refused file (before anything was read) or an exception, as it is
    }
  }
  closeAlgorithm(!file.isEmpty());
}

}  // namespace Velkaron::US
