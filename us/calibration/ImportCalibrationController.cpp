/*
 * Lets the user load calibrations from a file and see them on the sweeps at once. A change of the
 * current list row makes that entry the algorithm's custom key and runs it, so the accept button
 * only has to close the panel. A match found after loading is applied without a custom key
 * instead. init() must have built the widgets before the other methods run.
 */
#include "us/calibration/ImportCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/OpenFileDialog.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {
// Position of "Apply matching calibration" in the button list of onFileSelect(), counted from 0;
// the two must change together.
constexpr int kApplyMatchingCalibrationAnswer = 1;
}  // namespace

ImportCalibrationController::ImportCalibrationController(ImportCalibrationAlgorithm* algorithm)
    : AlgorithmController(algorithm), m_importAlgorithm(algorithm) {
  algorithm->calibrationDataChanged.connect(static_cast<SignalReceiver*>(this), [this] {
    // The algorithm can report new data before init() has made the list; init() catches up by
    // calling onCalibrationDataChanged() itself.
    if (m_dataWidget)
      onCalibrationDataChanged();
  });
}

ImportCalibrationController::~ImportCalibrationController() = default;

void ImportCalibrationController::init() {
  auto* layout = new QVBoxLayout(this);
  auto* selectButton = new QPushButton(tr("Select calibration file ..."));
  connect(selectButton, &QPushButton::clicked, this, [this] { onFileSelect(); });
  layout->addWidget(selectButton);
  m_noteLabel = new QLabel(tr("Note: The probe names in the selected sweeps are not consistent. Selecting and "
                              "applying a calibration will use the same calibration for all sweeps."));
  m_noteLabel->setWordWrap(true);
  m_noteLabel->setVisible(false);
  layout->addWidget(m_noteLabel);
  layout->addWidget(new QLabel(tr("File calibrations:")));
  m_dataWidget = new SweepCalibrationDataWidget(this);
  // Only the list of this widget is shown: it goes into the panel's own layout, while the widget
  // around it stays hidden.
  m_dataWidget->setVisible(false);
  layout->addWidget(m_dataWidget->listWidget());

  auto* row = new QHBoxLayout;
  m_acceptButton = new QPushButton(tr("Accept selected calibration"));
  m_acceptButton->setEnabled(false);
  m_resetButton = new QPushButton(tr("Reset"));
  m_resetButton->setEnabled(false);
  row->addWidget(m_acceptButton);
  row->addWidget(m_resetButton);
  layout->addLayout(row);
  connect(m_acceptButton, &QPushButton::clicked, this, [this] { closeAlgorithm(true); });
  connect(m_resetButton, &QPushButton::clicked, this, [this] { onReset(); });
  connect(m_dataWidget->listWidget(), &QListWidget::currentItemChanged, this, [this] { onSelectionChanged(); });
  // Runs last because it uses both the list and the accept button; it shows calibrations the
  // algorithm already held when the panel opened.
  onCalibrationDataChanged();
}

void ImportCalibrationController::onCalibrationDataChanged() {
  SweepCalibrationData& data = m_importAlgorithm->calibrationData();
  m_dataWidget->setCalibrationData(&data);
  m_acceptButton->setEnabled(!data.knownProbeTrackerPairs().empty());
}

void ImportCalibrationController::onSelectionChanged() {
  const std::optional<ProbeTrackerPair> key = m_dataWidget->selectedProbeTrackerPair();
  m_acceptButton->setEnabled(key.has_value());
  if (key) {
    // The key must be set before the run, since compute() chooses its path by it.
    m_importAlgorithm->setCustomProbeName(*key);
    if (computeThroughGate(*m_importAlgorithm) != Algorithm::Success)
      Log::log(Log::Error, "", "Could not apply selected calibration");
    // Refreshed after a failure too, as the sweeps ahead of the failing one have already changed.
    updateDisplay();
  }
  m_resetButton->setEnabled(true);
}

void ImportCalibrationController::onReset() {
  m_importAlgorithm->resetCalibrations();
  updateDisplay();
  QListWidget* list = m_dataWidget->listWidget();
  list->clearSelection();
  // Clearing the selection alone would leave the row current, and clicking it again would not fire
  // currentItemChanged. Unsetting a current row fires that signal, so onSelectionChanged() runs
  // once more after the restore.
  list->setCurrentItem(nullptr);
}

void ImportCalibrationController::onFileSelect() {
  const QString file = QtHelpers::getOpenFilename(this, "ImportCalibrationController/CalibFile",
                                                  tr("Select calibration file"), "*.vkc");
  if (file.isEmpty())
    return;
  if (!m_importAlgorithm->loadCalibrationData(file.toStdString()))
    Log::log(Log::Error, "", "Calibration file could not be loaded");
  if (m_importAlgorithm->hasMatchingCalibration()) {
    const int answer = Dialogs::questionWithButtons(
      this, tr("Matching calibration found"), tr("A calibration matching the UltrasoundSweep has been found, apply?"),
      {tr("View other calibrations"), tr("Apply matching calibration"), QString()}, 0);
    if (answer == kApplyMatchingCalibrationAnswer) {
      // A custom key left from browsing the list would send compute() down the path of one
      // calibration for all sweeps.
      m_importAlgorithm->removeCustomProbeName();
      if (computeThroughGate(*m_importAlgorithm) != Algorithm::Success)
        Log::log(Log::Error, "", "Could not apply matched calibration");
      updateDisplay();
      closeAlgorithm(true);
      return;
    }
  }
  m_noteLabel->setVisible(!m_importAlgorithm->sweepProbeNamesConsistent());
}

}  // namespace Velkaron::US
