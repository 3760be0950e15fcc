/*
 * Connects the panel's widgets to the algorithm's parameters. init() runs the analysis, copies the
 * parameters into the widgets and only then connects the handlers that write back. Frame choices
 * and the resampling spacing reach the sweep or the algorithm as soon as they are edited, while
 * the remaining settings are collected in onCompute() just before the run. Calls that may throw go
 * through guarded(), so a failure ends in a message instead of leaving a Qt slot.
 */
#include "us/processing/SweepProcessingController.h"

#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/ui_SweepProcessingController.h"

#include "sdk/core/Properties.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtWidgetHelpers.h"

#include <QAction>
#include <QStatusBar>

#include <exception>
#include <string>

namespace Velkaron::US {

namespace {
constexpr const char* kSweepProcessingPanelLog = "SweepProcessingController";
// Both the index of "Custom" in the frames box and the value of SweepProcessingAlgorithm::Custom;
// init() relies on the two orders being the same.
constexpr int kCustomFrames = 2;
}  // namespace

SweepProcessingController::SweepProcessingController(SweepProcessingAlgorithm* algorithm)
  : AlgorithmController(algorithm), m_processing(algorithm),
    m_form(std::make_unique<Ui_SweepProcessingController>()) {
  m_form->setupUi(this);
  // Matches the starting choices: resampling by spacing shows the spacing box instead of the size
  // box, and the frame list is for "Custom" only.
  m_form->spinBoxResolution->hide();
  m_form->lineEditFrames->hide();
}

// The body runs before m_form and the child widgets are destroyed, so the frames box can still be
// read.
SweepProcessingController::~SweepProcessingController() {
  // The window's frame-selection tool outlives the panel; it must not stay disabled.
  if (m_form->comboBoxFrames->currentIndex() == kCustomFrames)
    setFrameSelectionToolEnabled(true);
}

void SweepProcessingController::init() {
  Ui_SweepProcessingController& ui = *m_form;
  // Connected before the values are set below, so a setChecked() that changes a box also updates
  // the widgets depending on it.
  connect(ui.checkBoxSetMask, &QCheckBox::toggled, ui.labelTopMargin, &QWidget::setEnabled);
  connect(ui.checkBoxSetMask, &QCheckBox::toggled, ui.doubleSpinBoxTopMargin, &QWidget::setEnabled);
  connect(ui.checkBoxResample, &QCheckBox::toggled, ui.comboBoxResample, &QWidget::setEnabled);
  connect(ui.checkBoxResample, &QCheckBox::toggled, ui.spinBoxResolution, &QWidget::setEnabled);
  connect(ui.checkBoxResample, &QCheckBox::toggled, ui.doubleSpinBoxSpacing, &QWidget::setEnabled);
  connect(ui.comboBoxResample, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepProcessingController::onResampleTarget);

  // The analysis may propose resampling at the coarser spacing; the controls below show it.
  std::string summary;
  // If the analysis throws, only the summary is lost; the rest of the panel is still filled and
  // connected.
  if (guarded([&] { summary = m_processing->analyze(); }))
    ui.labelSummary->setText(QtHelpers::withNumbersKeptWithTheirUnits(QString::fromStdString(summary)));
  else
    ui.labelSummary->setText(tr("No analysis"));

  ui.comboBoxFrames->setCurrentIndex(static_cast<int>(m_processing->frameMode.value()));
  ui.checkBoxSetMask->setChecked(m_processing->setMask);
  ui.checkBoxResample->setChecked(m_processing->resample);
  ui.checkBoxRemoveDup->setChecked(m_processing->removeDuplicates);
  ui.checkBoxSkipFrames->setChecked(m_processing->skipFrames);
  ui.checkBoxCreateNew->setChecked(m_processing->createNew);
  ui.doubleSpinBoxTopMargin->setValue(m_processing->maskTopMargin);
  ui.doubleSpinBoxSpacing->setValue(m_processing->resampleSpacing);

  // Connected after the controls took the algorithm's values, which thus run no handler.
  connect(ui.lineEditFrames, &QLineEdit::textChanged, this, [this] { onFramesTextChanged(); });
  connect(ui.comboBoxFrames, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int mode) { onFrameModeChanged(mode); });
  connect(ui.doubleSpinBoxSpacing, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &SweepProcessingController::onsetSpacing);
  connect(ui.spinBoxResolution, qOverload<int>(&QSpinBox::valueChanged), this,
          &SweepProcessingController::onsetResolution);
  connect(ui.pushButtonCompute, &QPushButton::clicked, this, &SweepProcessingController::onCompute);
}

std::vector<int> SweepProcessingController::typedFrames() const {
  Properties parsed;
  parsed.setParam("frames", m_form->lineEditFrames->text().toStdString());
  std::vector<int> frames;
  parsed.getParam("frames", frames);
  return frames;
}

// Choosing "Custom" applies the text already in the list at once. Either other mode selects all
// frames again, so "Selection" starts from the full sweep and is narrowed from there with the
// window's tool.
void SweepProcessingController::onFrameModeChanged(int mode) {
  const bool custom = mode == kCustomFrames;
  if (custom)
    guarded([this] { m_processing->setSweepSelection(typedFrames()); });
  else
    guarded([this] { m_processing->resetSweepSelection(); });
  m_form->lineEditFrames->setVisible(custom);
  // The typed list is the selection now; the window's own tool would change it behind it.
  setFrameSelectionToolEnabled(!custom);
  updateDisplay();
}

// Runs on every change of the text, so half-typed input is applied too: on the way to 12, frame 1
// is selected for a moment.
void SweepProcessingController::onFramesTextChanged() {
  guarded([this] { m_processing->setSweepSelection(typedFrames()); });
  updateDisplay();
}

void SweepProcessingController::setFrameSelectionToolEnabled(bool enabled) const {
  // Without a main window there is no tool to switch, and the panel works on alone.
  if (MainWindowBase* window = mainWindowBase())
    window->frameSelectionAction()->setEnabled(enabled);
}

void SweepProcessingController::showTargetResolution(const QString& message) const {
  if (MainWindowBase* window = mainWindowBase())
    window->statusBar()->showMessage(message);
}

void SweepProcessingController::onResampleTarget(int target) {
  // A combo box without a current entry reports -1, which hides both boxes and ends at the check
  // below.
  m_form->spinBoxResolution->setVisible(target > 0);
  m_form->doubleSpinBoxSpacing->setVisible(target == 0);
  if (target < 1)
    return;
  guarded([&] {
    double spacing = 0.0;
    int width = 0, height = 0;
    // Any target other than 0, 1 and 2 takes the algorithm's own spacing, so the zeros passed in
    // are only placeholders.
    m_processing->resamplingParameters(spacing, width, height, -1);
    // Set without a signal, since onsetResolution() would derive the spacing back from the rounded
    // count: 100 mm at 0.3 mm gives 333 pixels, which would turn the spacing into about 0.3003.
    QtHelpers::setSilent(m_form->spinBoxResolution, target == 1 ? width : height);
  });
}

void SweepProcessingController::onsetSpacing(double spacing) {
  guarded([&] {
    int width = 0, height = 0;
    // Comes before the assignment, so if it throws, for instance on a sweep without frames, the
    // algorithm keeps its previous spacing.
    m_processing->resamplingParameters(spacing, width, height, 0);
    m_processing->resampleSpacing = spacing;
    showTargetResolution(tr("Target resolution %1 x %2").arg(width).arg(height));
  });
}

void SweepProcessingController::onsetResolution(int value) {
  guarded([&] {
    const int target = m_form->comboBoxResample->currentIndex();
    double spacing = m_processing->resampleSpacing;
    // Only the edited dimension is passed in; the other is computed. With an extent of 100 x 80
    // mm, a width of 250 gives a spacing of 0.4 and a height of 200.
    int width = target == 1 ? value : 0;
    int height = target == 1 ? 0 : value;
    m_processing->resamplingParameters(spacing, width, height, target);
    m_processing->resampleSpacing = spacing;
    // Silent, so that the spin box, which rounds to its decimals, does not send a rounded spacing
    // back through onsetSpacing().
    QtHelpers::setSilent(m_form->doubleSpinBoxSpacing, spacing);
    showTargetResolution(tr("Target resolution %1 x %2, spacing %3 mm").arg(width).arg(height).arg(spacing));
  });
}

void SweepProcessingController::onCompute() {
  const Ui_SweepProcessingController& ui = *m_form;
  // "Custom" frames already are the sweep's selection.
  m_processing->frameMode =
      ui.comboBoxFrames->currentIndex() == 0 ? SweepProcessingAlgorithm::All : SweepProcessingAlgorithm::Selection;
  m_processing->setMask = ui.checkBoxSetMask->isChecked();
  m_processing->maskTopMargin = ui.doubleSpinBoxTopMargin->value();
  // The spacing is not read here: onsetSpacing() and onsetResolution() have already stored it, the
  // latter more precisely than the spin box can show.
  m_processing->resample = ui.checkBoxResample->isChecked();
  m_processing->removeDuplicates = ui.checkBoxRemoveDup->isChecked();
  m_processing->skipFrames = ui.checkBoxSkipFrames->isChecked();
  m_processing->createNew = ui.checkBoxCreateNew->isChecked();
  // Computes, catches and shows a failure, and hands a new sweep to the data model.
  const int status = runAlgorithm();
  // The window is told of failed runs too, with false as the result.
  if (MainWindowBase* window = mainWindowBase())
    window->notifyAlgorithmFinished(m_processing, status == Algorithm::Success);
  updateDisplay();
}

// The step has finished when this returns, so callers can capture locals by reference and read
// them afterwards, as init() does with its summary.
bool SweepProcessingController::guarded(const std::function<void()>& step) {
  return Dialogs::runReportingErrors(this, title(), kSweepProcessingPanelLog, step);
}

}  // namespace Velkaron::US
