/*
 * Connects the controls of a Qt panel to a GlSweepCompounding. The blurring distance and the
 * switch for individual volumes reach the algorithm as soon as their controls change, while
 * pushSettings copies the other settings just before a run. onCompute does that copy, runs the
 * algorithm and asks to close the panel only on success.
 */
#include "us/compounding/SweepCompoundingController.h"

#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/ui_SweepCompoundingController.h"

#include "sdk/gui/MainWindowBase.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace Velkaron::US {

SweepCompoundingController::SweepCompoundingController(GlSweepCompounding* algorithm)
    : AlgorithmController(algorithm), m_ui(std::make_unique<Ui_SweepCompoundingController>()),
      m_compounding(algorithm) {
  m_ui->setupUi(this);
  // Matches what onSetMethod shows for any method but index 2, until the user picks another one.
  m_ui->widgetBackgroundIntensity->show();
  m_ui->widgetFrameThickness->hide();
}

SweepCompoundingController::~SweepCompoundingController() = default;

void SweepCompoundingController::init() {
  connect(m_ui->comboBoxMethod, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepCompoundingController::onSetMethod);
  connect(m_ui->pushButtonCompute, &QPushButton::clicked, this, &SweepCompoundingController::onCompute);
  connect(m_ui->checkBoxFrameThicknessAuto, &QCheckBox::toggled, this,
          [this](bool automatic) { m_ui->doubleSpinBoxFrameThickness->setEnabled(!automatic); });

  // The box is created with a Qt parent, which deletes it, so m_individualVolumes is a plain
  // pointer and stays null with fewer than two inputs.
  if (m_compounding && m_compounding->factoryInfo().data.size() >= 2) {
    m_individualVolumes = new QCheckBox(tr("Reconstruct the sweeps into individual volumes"), m_ui->widget);
    m_ui->verticalLayout->addWidget(m_individualVolumes);
    connect(m_individualVolumes, &QCheckBox::stateChanged, this,
            [this](int state) { m_compounding->setIndividualCompoundings(state == Qt::Checked); });
  }
  // A panel taller than its controls keeps them together at the top.
  m_ui->verticalLayout->addStretch(1);

  connect(m_ui->blendingSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          [this](double) { applyBlending(); });
  connect(m_ui->blendingEnabledCheck, &QCheckBox::stateChanged, this, [this](int) {
    const bool enabled = m_ui->blendingEnabledCheck->isChecked();
    m_ui->blendingSpinBox->setEnabled(enabled);
    m_ui->blendingLabel->setEnabled(enabled);
    applyBlending();
  });
  // The panel shows its own defaults: blurring starts off, whatever was configured before.
  if (m_compounding)
    m_compounding->maximumBlendingDistance =
        m_ui->blendingEnabledCheck->isChecked() ? std::optional<double>(1.0) : std::nullopt;
  // The stateChanged connection acts only on later changes, so the opening state is set by hand.
  m_ui->blendingSpinBox->setEnabled(m_ui->blendingEnabledCheck->isChecked());
}

void SweepCompoundingController::applyBlending() {
  if (!m_compounding)
    return;
  const double distance = m_ui->blendingSpinBox->value();
  // Off is passed on as an empty optional, not as 0: a checked box with 2.5 gives 2.5, and a
  // checked box with 0 gives no distance.
  const bool blur = distance > 0.0 && m_ui->blendingEnabledCheck->isEnabled() && m_ui->blendingEnabledCheck->isChecked();
  m_compounding->maximumBlendingDistance = blur ? std::optional<double>(distance) : std::nullopt;
}

void SweepCompoundingController::onSetMethod(int index) {
  m_ui->widgetBackgroundIntensity->show();
  m_ui->widgetFrameThickness->setVisible(index == 2);
}

// Uses m_compounding unchecked; onCompute tests it before calling.
void SweepCompoundingController::pushSettings() {
  const int method = m_ui->comboBoxMethod->currentIndex();
  // The order of the combo box entries matters here: index 2 is backward, index 1 nearest, and
  // anything else, also -1 for no entry, falls back to GPU.
  m_compounding->mode = method == 2   ? GlSweepCompounding::GPU_BACKWARD
                        : method == 1 ? GlSweepCompounding::GPU_NEAREST
                                      : GlSweepCompounding::GPU;
  // The automatic setting is sent as 0.0, whatever number the spin box still shows.
  m_compounding->spacing = m_ui->checkBoxSpacingAuto->isChecked() ? 0.0 : m_ui->doubleSpinBoxSpacing->value();
  m_compounding->boundingBoxMode = m_ui->comboBoxBoundingBox->currentIndex();
  // For the other methods the algorithm keeps the frame thickness it had.
  if (method == 2)
    m_compounding->setFrameThickness(
        m_ui->checkBoxFrameThicknessAuto->isChecked() ? 0.0 : m_ui->doubleSpinBoxFrameThickness->value());
  m_compounding->backgroundIntensity = m_ui->doubleSpinBoxBackgroundIntensity->value();
}

void SweepCompoundingController::onCompute() {
  if (!m_compounding)
    return;
  pushSettings();
  // A failure is shown by the host's dialog and leaves inputs and panel as they are.
  if (runAlgorithm() == Algorithm::Success)
    Q_EMIT closeRequested();
}

void SweepCompoundingController::handOver() {
  // Only inputs the window holds are hidden, and without a main window this step is skipped; the
  // base class's hand-over runs either way.
  if (MainWindowBase* window = mainWindowBase())
    for (Data* input : algorithm()->factoryInfo().data)
      if (window->contains(input))
        window->setDataVisible(input, false);
  AlgorithmController::handOver();
}

}  // namespace Velkaron::US
