/*
 * Binds the widgets of an editing panel to the acoustic entries held by an algorithm. init() fills
 * the lists, connects the signals and shows the first label. From then on a widget edit runs
 * through editCurrent() into the working component, whose change signal brings labelChanged() back
 * to refresh the widgets. The selected label is not stored separately but read from the list's
 * text each time.
 */
#include "us/simulation/SetAcousticParameterController.h"

#include "sdk/core/Log.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/ui_SetAcousticParameterController.h"

namespace Velkaron::US {

SetAcousticParameterController::SetAcousticParameterController(SetAcousticParametersAlgorithm* algorithm)
  : AlgorithmController(algorithm), m_algorithm(algorithm) {
  // With a null algorithm m_ui stays null too, and the other methods test for that before touching
  // a widget.
  if (!algorithm) {
    Log::error("", "Error in SetAcousticParameterController: calling constructor with nullptr argument");
    return;
  }
  m_ui = std::make_unique<Ui_SetAcousticParameterController>();
  m_ui->setupUi(this);
}

// The connection to the working component is made with this panel as receiver and goes with it.
SetAcousticParameterController::~SetAcousticParameterController() = default;

void SetAcousticParameterController::init() {
  if (!m_algorithm || !m_ui)
    return;
  const AcousticParametersDataComponent::Map entries = m_algorithm->workingComponent().acousticParameters();
  // The text before the colon is parsed back by getCurrentLabelIndex(), so this format and that
  // parser must change together.
  for (const auto& [label, tissue] : entries)
    m_ui->labelIndexSelector->addItem(QString("%1: %2").arg(label).arg(QString::fromStdString(tissue.name)));
  // Media are added in enum order from 0, so the list index is the medium's number; labelChanged()
  // and mediumChanged() cast between the two.
  for (int medium = 0; medium < kMediumCount; ++medium)
    m_ui->mediumEnumSelector->addItem(QString::fromStdString(defaultMediumName(static_cast<Medium>(medium))));

  // Connected only after both lists are filled, since adding the first item to an empty combo box
  // already changes its current index.
  connect(m_ui->labelIndexSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SetAcousticParameterController::labelChanged);
  connect(m_ui->mediumEnumSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SetAcousticParameterController::mediumChanged);
  connect(m_ui->speedOfSoundValueEdit, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &SetAcousticParameterController::speedOfSoundChanged);
  connect(m_ui->impedanceValueEdit, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &SetAcousticParameterController::impedanceChanged);
  connect(m_ui->attenuationValueEdit, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &SetAcousticParameterController::attenuationChanged);
  connect(m_ui->defaultValuesButton, &QPushButton::pressed, this,
          &SetAcousticParameterController::useDefaultValuedClicked);
  connect(m_ui->assigPushButton, &QPushButton::pressed, this, &SetAcousticParameterController::assignToImageClicked);

  labelChanged();
  // Tied to this panel as receiver: the connection goes when the panel does.
  m_algorithm->workingComponent().signalChanged.connect(this, [this] { labelChanged(); });
}

int SetAcousticParameterController::getCurrentLabelIndex() const {
  if (!m_ui)
    return -1;
  // "3: Vessel" gives 3. Only the first piece is used, so a colon inside the tissue name does no
  // harm.
  return m_ui->labelIndexSelector->currentText().split(":").first().toInt();
}

void SetAcousticParameterController::labelChanged() {
  const int label = getCurrentLabelIndex();
  // A panel without widgets also reports -1 and returns here, before m_algorithm is used.
  if (label < 0)
    return;
  const auto entry = m_algorithm->workingComponent().acousticParameters(label);
  if (!entry)
    return;
  // The widgets' own signals stay on: each writes back what it now shows.
  m_ui->mediumEnumSelector->setCurrentIndex(static_cast<int>(entry->medium));
  // A spin box emits valueChanged only when its value really changes, which lets the round trip
  // through the component settle.
  m_ui->speedOfSoundValueEdit->setValue(entry->speedOfSound);
  m_ui->impedanceValueEdit->setValue(entry->impedance);
  m_ui->attenuationValueEdit->setValue(entry->attenuation);
}

// The whole entry is read, changed and stored again, so the fields that a slot does not touch keep
// their values. The template can be defined here because its uses are all in this source file.
template <typename Change>
void SetAcousticParameterController::editCurrent(Change change) {
  const int label = getCurrentLabelIndex();
  if (label < 0 || !m_algorithm)
    return;
  auto entry = m_algorithm->workingComponent().acousticParameters(label);
  // The list is not refilled after init(), so a listed label may no longer have an entry; the edit
  // is then dropped.
  if (!entry)
    return;
  change(*entry);
  m_algorithm->workingComponent().setAcousticParameters(label, *entry);
}

void SetAcousticParameterController::mediumChanged() {
  editCurrent([this](AcousticTissueParameters& entry) {
    entry.medium = static_cast<Medium>(m_ui->mediumEnumSelector->currentIndex());
  });
}

void SetAcousticParameterController::speedOfSoundChanged() {
  editCurrent([this](AcousticTissueParameters& entry) {
    entry.speedOfSound = static_cast<float>(m_ui->speedOfSoundValueEdit->value());
  });
}

void SetAcousticParameterController::impedanceChanged() {
  editCurrent([this](AcousticTissueParameters& entry) {
    entry.impedance = static_cast<float>(m_ui->impedanceValueEdit->value());
  });
}

void SetAcousticParameterController::attenuationChanged() {
  editCurrent([this](AcousticTissueParameters& entry) {
    entry.attenuation = static_cast<float>(m_ui->attenuationValueEdit->value());
  });
}

void SetAcousticParameterController::useDefaultValuedClicked() {
  // The replacement is built from the old medium before the assignment overwrites the entry, so
  // the medium survives while the other values are reset.
  editCurrent([](AcousticTissueParameters& entry) { entry = AcousticTissueParameters(entry.medium); });
}

void SetAcousticParameterController::assignToImageClicked() {
  // Edits made so far reach the label map's own component only through the algorithm's compute().
  if (m_algorithm)
    computeThroughGate(*m_algorithm);
}

}  // namespace Velkaron::US
