/*
 * Ties the widgets of the hybrid simulation panel to the parameters of one algorithm object, in
 * both directions. Values flow from the algorithm into the widgets through updateGUI and back
 * through onParsChanged, with m_updating blocking the way back while the widgets are being filled.
 * The tissue editor stands apart: its fields reach the algorithm through the save button, not
 * through the change signals. init has to run after construction, since it connects the parameter
 * widgets, fills the lists and embeds the sweep definition panel. A computed sweep is handed to
 * the main window if there is one, and the clipboard actions carry the configuration as XML text.
 */
#include "us/simulation/UltrasoundSimulationHybridController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/ui_UltrasoundSimulationHybridController.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QStatusBar>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Velkaron::US {

namespace {

// Rows of the convolution list: row k stands for k sub-runs, row 0 for none.
QStringList convolutionRows() {
  QStringList rows{"Do not use convolution"};
  // The row index itself is the value exchanged with the algorithm, so a row added here also needs
  // the clamp to 0..4 in updateGUI widened.
  for (int k = 1; k <= 4; ++k)
    rows << QString("Run convolution in %1 sub-runs%2").arg(k).arg(k == 2 ? " (default)" : "");
  return rows;
}

}  // namespace

UltrasoundSimulationHybridController::UltrasoundSimulationHybridController(UltrasoundSimulationHybrid* algorithm,
                                                                           QWidget* parent)
  : AlgorithmController(algorithm, parent), m_ui(std::make_unique<Ui_UltrasoundSimulationHybridController>()),
    m_algorithm(algorithm) {
  m_ui->setupUi(this);
  setTitle("Hybrid Ultrasound Simulation");
  // QLabel::setNum also has a double overload, so the int one has to be picked by name to match
  // the slider's signal.
  connect(m_ui->sliderSoundSpeed, &QSlider::valueChanged, m_ui->labelSoundSpeedValue, qOverload<int>(&QLabel::setNum));
  connect(m_ui->sliderFocusDepth, &QSlider::valueChanged, m_ui->labelFocusDepthValue, qOverload<int>(&QLabel::setNum));
}

// The sweep panel has to leave the window before its unique_ptr deletes it, or the window would
// keep a pointer to a dead controller. Members are destroyed before the QWidget base deletes its
// children, so a panel parented into this widget is detached by then and not deleted twice.
UltrasoundSimulationHybridController::~UltrasoundSimulationHybridController() {
  if (m_sweepPanel)
    if (MainWindowBase* window = mainWindowBase())
      window->removeController(m_sweepPanel.get());
}

// Order matters here: the widget searches run before the sweep panel is embedded, so the spin
// boxes and sliders of that panel, which would also be found as children, are not wired to
// onParsChanged.
void UltrasoundSimulationHybridController::init() {
  if (DefaultControllerDecorator* decorator = this->decorator())
    decorator->addActionMenuPopulator([this](QMenu* menu) { fillActionMenu(menu); });
  const auto changed = [this] { onParsChanged(); };
  // The doubleSpinBox_Prop fields belong to the tissue editor. They are left out because their
  // values are written by onSaveAcParam, not on each edit.
  for (QDoubleSpinBox* box : findChildren<QDoubleSpinBox*>())
    if (!box->objectName().startsWith("doubleSpinBox_Prop"))
      connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, changed);
  for (QSpinBox* box : findChildren<QSpinBox*>())
    connect(box, qOverload<int>(&QSpinBox::valueChanged), this, changed);
  for (QSlider* slider : findChildren<QSlider*>())
    connect(slider, &QSlider::valueChanged, this, changed);
  for (QCheckBox* box : {m_ui->checkBoxEnvelope, m_ui->checkBoxSliceFlipX, m_ui->checkBoxSliceFlipY,
                         m_ui->checkBoxDataFlipX, m_ui->checkBoxDataFlipY})
    connect(box, &QCheckBox::toggled, this, changed);
  // clicked is emitted for a user's click but not for setChecked, so updateGUI sets the enabled
  // state of the Hilbert length widgets itself.
  connect(m_ui->checkBoxEnvelope, &QCheckBox::clicked, this, [this](bool on) {
    m_ui->labelHilbertLength->setEnabled(on);
    m_ui->spinBoxHilbertLength->setEnabled(on);
  });
  connect(m_ui->pushButtonSimulateSweep, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onComputeSweep);
  connect(m_ui->pushButton_saveAcParam, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onSaveAcParam);
  connect(m_ui->pushButton_resetAll, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onResetAcParam);

  // Filled and preset before its signal is connected, so that building the list does not push
  // half-initialised widget values into the algorithm.
  m_ui->comboBoxConvolutionParallelRuns->addItems(convolutionRows());
  m_ui->comboBoxConvolutionParallelRuns->setCurrentIndex(2);
  connect(m_ui->comboBoxConvolutionParallelRuns, qOverload<int>(&QComboBox::currentIndexChanged), this, changed);

  QStringList media;
  for (const auto& [medium, tissue] : m_algorithm->tissues()) {
    const int m = static_cast<int>(medium);
    // The leading zero makes the text sort follow the numbers: medium 7 becomes "07 - ..." and
    // comes before "12 - ...", whereas a bare "7" would land after it. chosenMedium reads the
    // number back from this text, so the " -" separator must stay the same in both places.
    media << QString("%1%2 - %3").arg(m <= 9 ? "0" : "").arg(m).arg(QString::fromStdString(tissue.tissueParameters.name));
  }
  media.sort();
  m_ui->comboBox_Medium->addItems(media);
  connect(m_ui->comboBox_Medium, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &UltrasoundSimulationHybridController::updateAcParam);

  // Hidden, yet still in use: updateGUI fills both spin boxes and onParsChanged reads them, so
  // they carry the algorithm's values through unchanged by the user.
  m_ui->labelWavePerPulse->hide();
  m_ui->doubleSpinBox_wavePerPulse->hide();
  m_ui->label_signalFreq->hide();
  m_ui->doubleSpinBox_signalFreq->hide();
  if (m_algorithm->syntheticSweepAlgorithm() && !m_sweepPanel)
    embedSweepDefinition();
  // Pull first, then push: the reverse order would overwrite the algorithm with the form's initial
  // values. The push makes the algorithm agree with what the widgets can hold; a focus depth of
  // 62.5, for instance, sits on the slider as 62 and is passed back as 62.
  updateGUI();
  onParsChanged();
}

// Builds the controller for the algorithm's synthetic sweep and places it in the sweepDefinition
// area. If the factory has none to offer, that area stays empty and the rest of the panel works as
// before.
void UltrasoundSimulationHybridController::embedSweepDefinition() {
  m_sweepPanel.reset(FactoryRegistry::instance().createController(m_algorithm->syntheticSweepAlgorithm()));
  if (!m_sweepPanel)
    return;
  MainWindowBase* window = mainWindowBase();
  m_sweepPanel->setMainWindowBase(window);
  if (window) {
    window->addController(m_sweepPanel.get(), m_ui->sweepDefinition);
  } else {
    // With no window to take the controller in, it is initialised and put into the layout by hand.
    m_sweepPanel->init();
    m_ui->sweepDefinition->layout()->addWidget(m_sweepPanel.get());
  }
  if (auto* generic = dynamic_cast<DefaultAlgorithmController*>(m_sweepPanel.get()))
    generic->hideComputeButton(true);
  if (DefaultControllerDecorator* decorator = m_sweepPanel->decorator()) {
    decorator->setShowCloseButton(false);
    decorator->setTitleOverride("Ultrasound Sweep Definition");
  }
}

void UltrasoundSimulationHybridController::onAlgorithmParametersChanged() { updateGUI(); }

// Copies the algorithm's state into the widgets without writing anything back. It also reloads the
// tissue fields, so edits there that were not saved are lost.
void UltrasoundSimulationHybridController::updateGUI() {
  // While this is set onParsChanged returns at once; otherwise a signal from a partly filled form
  // could write a mix of old and new values to the algorithm.
  m_updating = true;
  const UltrasoundSimulationHybrid& a = *m_algorithm;
  using QtHelpers::setSilent;
  setSilent(m_ui->doubleSpinBoxElementHeight, a.elementsHeight);
  setSilent(m_ui->doubleSpinBox_signalFreq, a.signalFreq);
  setSilent(m_ui->sliderFocusDepth, static_cast<int>(a.focusDepth));
  setSilent(m_ui->spinBoxScanLines, a.linesCount);
  setSilent(m_ui->spinBoxElevationRayCount, a.elevationRayCount);
  setSilent(m_ui->spinBoxAxialRes, a.axialSamplePoints);
  setSilent(m_ui->spinBoxMultipleReflection, a.multReflection);
  setSilent(m_ui->doubleSpinBox_intensityThreshold, a.intensityThreshold);
  setSilent(m_ui->doubleSpinBox_reflectFactor, a.reflectFactor);
  setSilent(m_ui->sliderSoundSpeed, static_cast<int>(a.soundSpeed));
  setSilent(m_ui->doubleSpinBox_waveWidth, a.waveWidth);
  setSilent(m_ui->doubleSpinBox_wavePerPulse, a.wavePerPulse);
  setSilent(m_ui->doubleSpinBox_textureSize, a.noiseSizeScale);
  setSilent(m_ui->doubleSpinBox_intensityScale, a.noiseIntensityScale);
  setSilent(m_ui->doubleSpinBox_SxFactor, a.SxFactor);
  setSilent(m_ui->doubleSpinBox_SyFactor, a.SyFactor);
  setSilent(m_ui->doubleSpinBox_attenuationScale, a.attenuationCoefficient);
  setSilent(m_ui->doubleSpinBox_beamSmoothness, a.beamSmoothness);
  // A count outside the list is shown as the nearest row: 6 appears as 4 sub-runs, and the next
  // onParsChanged then writes 4 to the algorithm.
  setSilent(m_ui->comboBoxConvolutionParallelRuns, std::clamp(a.convolutionParallelRuns.value(), 0, 4));
  setSilent(m_ui->doubleSpinBox_RFNoise, a.RFNoise);
  setSilent(m_ui->doubleSpinBox_TGCScale, a.TGCScaleFactor);
  setSilent(m_ui->doubleSpinBox_TGCAlpha, a.TGCAlpha);
  setSilent(m_ui->doubleSpinBox_rejectThreshold, a.rejectThreshold);
  setSilent(m_ui->doubleSpinBox_scaleExponent1, a.scaleExponent1);
  setSilent(m_ui->doubleSpinBox_scaleExponent2, a.scaleExponent2);
  setSilent(m_ui->checkBoxSliceFlipX, a.sliceFlipX);
  setSilent(m_ui->checkBoxSliceFlipY, a.sliceFlipY);
  setSilent(m_ui->checkBoxDataFlipX, a.dataFlipX);
  setSilent(m_ui->checkBoxDataFlipY, a.dataFlipY);
  setSilent(m_ui->checkBoxEnvelope, a.envelope);
  setSilent(m_ui->spinBoxHilbertLength, a.hilbertLength);
  m_ui->labelHilbertLength->setEnabled(a.envelope);
  m_ui->spinBoxHilbertLength->setEnabled(a.envelope);
  // Written from the algorithm's own value, so a fraction that the integer slider drops is still
  // visible in the label until the slider moves.
  m_ui->labelSoundSpeedValue->setText(QString::number(a.soundSpeed, 'g', 6));
  m_ui->labelFocusDepthValue->setText(QString::number(a.focusDepth, 'g', 6));
  updateAcParam();
  m_updating = false;
}

// Pushes the whole form, not just the widget that changed. One edit therefore also replaces other
// parameters by their widget values, including those that were truncated or clamped on display.
void UltrasoundSimulationHybridController::onParsChanged() {
  if (m_updating)
    return;
  UltrasoundSimulationHybrid& a = *m_algorithm;
  a.setSimulationParams(m_ui->doubleSpinBoxElementHeight->value(), m_ui->doubleSpinBox_signalFreq->value(), 0,
                        m_ui->sliderSoundSpeed->value(), m_ui->sliderFocusDepth->value());
  a.setRayTracingParams(m_ui->spinBoxScanLines->value(), m_ui->spinBoxElevationRayCount->value(),
                        m_ui->spinBoxAxialRes->value(), m_ui->spinBoxMultipleReflection->value(),
                        static_cast<float>(m_ui->doubleSpinBox_intensityThreshold->value()),
                        static_cast<float>(m_ui->doubleSpinBox_reflectFactor->value()));
  a.setConvolutionParams(m_ui->doubleSpinBox_waveWidth->value(), m_ui->doubleSpinBox_wavePerPulse->value(),
                         m_ui->doubleSpinBox_textureSize->value(), m_ui->doubleSpinBox_intensityScale->value(),
                         m_ui->doubleSpinBox_SxFactor->value(), m_ui->doubleSpinBox_SyFactor->value(),
                         m_ui->doubleSpinBox_attenuationScale->value(), m_ui->doubleSpinBox_beamSmoothness->value(),
                         m_ui->comboBoxConvolutionParallelRuns->currentIndex());
  a.setPostProcessingParams(m_ui->doubleSpinBox_RFNoise->value(), m_ui->doubleSpinBox_TGCScale->value(),
                            m_ui->doubleSpinBox_TGCAlpha->value(), m_ui->doubleSpinBox_rejectThreshold->value(),
                            m_ui->doubleSpinBox_scaleExponent1->value(), m_ui->doubleSpinBox_scaleExponent2->value());
  a.setFlip(m_ui->checkBoxSliceFlipX->isChecked(), m_ui->checkBoxSliceFlipY->isChecked(),
            m_ui->checkBoxDataFlipX->isChecked(), m_ui->checkBoxDataFlipY->isChecked());
  a.envelope = m_ui->checkBoxEnvelope->isChecked();
  // The filter is antisymmetric only with an even length: a typed odd value goes down by one.
  a.hilbertLength = m_ui->spinBoxHilbertLength->value() & ~1;
}

// Gives the number of the selected medium, or -1 if nothing is selected or the text does not start
// with a number.
int UltrasoundSimulationHybridController::chosenMedium() const {
  const QString text = m_ui->comboBox_Medium->currentText();
  bool ok = false;
  // "07 - Fat" is cut at the first " -" to "07" and read in base 10 as 7, so the leading zero does
  // no harm and a further " -" inside the name is ignored.
  const int medium = text.section(" -", 0, 0).trimmed().toInt(&ok);
  return ok ? medium : -1;
}

// Loads the selected medium into the tissue editor. With no valid selection, or a medium the
// algorithm does not know, the fields show 0.
void UltrasoundSimulationHybridController::updateAcParam() {
  const int medium = chosenMedium();
  const SimulationMedium* tissue = medium >= 0 ? m_algorithm->tissueProperties(static_cast<Medium>(medium)) : nullptr;
  using QtHelpers::setSilent;
  setSilent(m_ui->doubleSpinBox_PropC, tissue ? tissue->tissueParameters.speedOfSound : 0.0);
  // Shown in units of 100000 to keep the number short: 1630000 reads as 16.3. onSaveAcParam
  // multiplies by the same factor, so the two must change together.
  setSilent(m_ui->doubleSpinBox_PropZ, tissue ? tissue->tissueParameters.impedance / 100000.0 : 0.0);
  setSilent(m_ui->doubleSpinBox_PropA, tissue ? tissue->tissueParameters.attenuation : 0.0);
  setSilent(m_ui->doubleSpinBox_PropM0, tissue ? tissue->simulationParameters.m0 : 0.0);
  setSilent(m_ui->doubleSpinBox_PropM1, tissue ? tissue->simulationParameters.m1 : 0.0);
  setSilent(m_ui->doubleSpinBox_PropS0, tissue ? tissue->simulationParameters.s0 : 0.0);
}

// Writes the six edited fields to the selected medium; without a selection nothing is stored.
void UltrasoundSimulationHybridController::onSaveAcParam() {
  const int medium = chosenMedium();
  if (medium < 0)
    return;
  m_algorithm->setTissueProperties(static_cast<Medium>(medium), static_cast<float>(m_ui->doubleSpinBox_PropC->value()),
                                   static_cast<float>(m_ui->doubleSpinBox_PropZ->value() * 100000),
                                   static_cast<float>(m_ui->doubleSpinBox_PropA->value()),
                                   static_cast<float>(m_ui->doubleSpinBox_PropM0->value()),
                                   static_cast<float>(m_ui->doubleSpinBox_PropM1->value()),
                                   static_cast<float>(m_ui->doubleSpinBox_PropS0->value()));
}

void UltrasoundSimulationHybridController::onResetAcParam() {
  // The fields are reloaded afterwards because they would otherwise still show the values from
  // before the reset, and a later save would bring those back.
  m_algorithm->reinitTissues();
  updateAcParam();
}

// Runs the simulation and passes its result on. An exception ends in a message box, and then
// neither data nor a finished notification reaches the window.
void UltrasoundSimulationHybridController::onComputeSweep() {
  MainWindowBase* window = mainWindowBase();
  if (window)
    m_algorithm->setProgress(&window->progress());
  try {
    computeInGate(*m_algorithm);
  } catch (const std::exception& e) {
    Dialogs::information(this, "Ultrasound Simulation", tr(e.what()));
    return;
  } catch (...) {
    Dialogs::information(this, "Ultrasound Simulation", "Sweep simulation failed!");
    return;
  }
  // Taken over by this function: without a window the output is dropped when it returns.
  OwningDataList output = m_algorithm->takeOutput();
  if (window) {
    window->addData(std::move(output));
    // The status is passed along because a run may end without an exception and still not count as
    // a success. The data is added first, so it is already in the window when the notification
    // goes out.
    window->notifyAlgorithmFinished(m_algorithm, m_algorithm->status() == Algorithm::Success);
  }
}

void UltrasoundSimulationHybridController::fillActionMenu(QMenu* menu) {
  menu->addSeparator();
  menu->addAction(QIcon(":/IconCopy.png"), "Copy configuration", this,
                  &UltrasoundSimulationHybridController::copyConfiguration);
  menu->addAction(QIcon(":/IconPaste.png"), "Paste configuration", this,
                  &UltrasoundSimulationHybridController::pasteConfiguration);
}

void UltrasoundSimulationHybridController::showStatus(const QString& text) {
  if (MainWindowBase* window = mainWindowBase())
    window->statusBar()->showMessage(text);
}

void UltrasoundSimulationHybridController::copyConfiguration() {
  Properties configuration;
  m_algorithm->configuration(&configuration);
  const std::string text = PropertiesXml::toXml(configuration);
  // An empty result leaves the previous clipboard content in place.
  if (text.empty())
    return;
  Log::log(Log::Trace, "", "Copying algorithm configuration");
  QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  showStatus("Algorithm configuration copied to clipboard!");
}

// Text that cannot be parsed leaves the algorithm untouched, whether the parser throws or returns
// null. After a successful configure only the widgets are refreshed, so the algorithm keeps the
// exact pasted values until a parameter widget is next changed.
void UltrasoundSimulationHybridController::pasteConfiguration() {
  const std::string text = QApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
  std::unique_ptr<Properties> configuration;
  try {
    configuration = PropertiesXml::fromXml(text);
  } catch (const std::exception&) {
    configuration.reset();
  }
  if (!configuration) {
    showStatus("Impossible to copy configuration from clipboard");
    return;
  }
  Log::log(Log::Trace, "", "Pasting algorithm configuration");
  try {
    m_algorithm->configure(configuration.get());
  } catch (const std::runtime_error& e) {
    // A block given twice in the pasted text: neither is taken.
    Log::error("", std::string("The pasted configuration is refused: ") + e.what());
    showStatus("Impossible to copy configuration from clipboard");
    return;
  }
  updateGUI();
  showStatus("Algorithm configuration copied from clipboard!");
}

}  // namespace Velkaron::US
