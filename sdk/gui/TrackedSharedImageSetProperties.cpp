/*
 * Edits the tracking data of a group of image sets through ordinary Qt editors. init() remembers
 * the present values, builds the editors, places them, connects them and then fills them, in that
 * order. From then on an edit goes from the widget's signal to an update method, which writes it
 * into the sequences and ends in afterChange(). The other direction is updateGUI(), which copies
 * the first set's values into the editors with m_updating raised, so that filling them is not
 * taken for an edit.
 */
#include "sdk/gui/TrackedSharedImageSetProperties.h"

#include "sdk/gui/NumberField.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron {

namespace {

using Options = TransformationMatrixWidget::Options;
using Types = TransformationMatrixWidget::Types;

// Both matrix editors offer the same four buttons.
const Flags<Options> allButtons =
  Flags<Options>(Options::IdentityButton) | Options::InvertButton | Options::CopyButton | Options::PasteButton;

}  // namespace

// `algorithm` is kept without being owned here, and the methods that use it test it for null
// first.
TrackedSharedImageSetProperties::TrackedSharedImageSetProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm,
                                                                 QWidget* parent)
  : AlgorithmController(algorithm, parent), m_trackingAlgorithm(algorithm) {}

TrackedSharedImageSetProperties::~TrackedSharedImageSetProperties() = default;

// The base class's title wins; the fixed text is used only when that is empty.
QString TrackedSharedImageSetProperties::title() const {
  const QString own = AlgorithmController::title();
  return own.isEmpty() ? tr("Tracking Properties") : own;
}

// Null in three cases: no algorithm, no image set, or a first set without a sequence in use. Index
// -1 asks the set for the sequence in use.
TrackingSequence* TrackedSharedImageSetProperties::currentTracking() const {
  TrackedSharedImageSet* image = m_trackingAlgorithm ? m_trackingAlgorithm->image() : nullptr;
  return image ? image->tracking(-1) : nullptr;
}

// Collected anew at each call, because the sequence in use can change between two edits. Sets
// without one are skipped, so the result may be shorter than images(), or empty.
std::vector<TrackingSequence*> TrackedSharedImageSetProperties::trackingSequences() const {
  std::vector<TrackingSequence*> sequences;
  if (!m_trackingAlgorithm)
    return sequences;
  for (TrackedSharedImageSet* image : m_trackingAlgorithm->images())
    if (TrackingSequence* sequence = image->tracking(-1))
      sequences.push_back(sequence);
  return sequences;
}

void TrackedSharedImageSetProperties::init() {
  if (m_initialized)
    return;
  // Set before the editors exist, since updateGUI() at the end of this method returns at once
  // while it is false.
  m_initialized = true;
  // Taken before there is any editor to change the values. Only the sequences in use at this
  // moment are saved; one chosen later has no entry for resetValues() to put back.
  for (TrackingSequence* sequence : trackingSequences())
    m_saved.push_back({sequence, sequence->calibration(), sequence->registration(), sequence->temporalOffset()});
  createEditors();
  layoutEditors();
  connectEditors();
  updateGUI();
}

// Runs before connectEditors() for a reason: adding the first item moves the combo box from index
// -1 to 0. Were it connected already, onTrackingChosen(0) would switch a set that uses sequence 2
// over to sequence 0.
void TrackedSharedImageSetProperties::createEditors() {
  m_trackingChoice = new QComboBox(this);
  if (TrackedSharedImageSet* image = m_trackingAlgorithm ? m_trackingAlgorithm->image() : nullptr)
    for (int i = 0; i < image->numTracking(); ++i) {
      const std::string& name = image->tracking(i)->name();
      // Unnamed sequences are numbered from 1, so index 0 reads "Tracking 1".
      m_trackingChoice->addItem(name.empty() ? tr("Tracking %1").arg(i + 1) : QString::fromStdString(name));
    }
  m_useTimestamps = new QCheckBox(this);
  m_temporalOffset = new NumberField(this);
  // The spin box clamps to this range, so an offset beyond it would be shown as the limit.
  m_temporalOffset->setRange(-1e6, 1e6);
  // In the unit of the set's timestamps (recordings keep theirs), so no unit is shown.
  m_calibrationWidget = createCalibrationMatrixWidget(this);
  m_registrationWidget = new TransformationMatrixWidget(
    Eigen::Matrix4d::Identity(), this, Pose::TransformationConvention::SecondToFirst, tr("World"), tr("Tracker"),
    Flags<Types>(Types::Matrix) | Types::FrameNames, allButtons);
  m_resetButton = new QPushButton(tr("Reset"), this);
}

QFormLayout* TrackedSharedImageSetProperties::trackingChoiceRows() {
  auto* rows = new QFormLayout;
  rows->addRow(tr("Tracking sequence"), m_trackingChoice);
  rows->addRow(tr("Use timestamps"), m_useTimestamps);
  return rows;
}

// Adding the editor to the box's layout makes the box its parent, so it is deleted, shown and
// hidden with the box.
QGroupBox* TrackedSharedImageSetProperties::boxAround(const QString& title, QWidget* editor) {
  auto* box = new QGroupBox(title, this);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(editor);
  return box;
}

void TrackedSharedImageSetProperties::layoutEditors() {
  // A widget can hold only one layout, so an override has to replace this method and not call it
  // as well.
  auto* layout = new QVBoxLayout(this);
  QFormLayout* general = trackingChoiceRows();
  general->addRow(tr("Temporal offset"), m_temporalOffset);
  layout->addLayout(general);
  layout->addWidget(boxAround(tr("Calibration"), m_calibrationWidget));
  layout->addWidget(boxAround(tr("Registration"), m_registrationWidget));
  layout->addWidget(m_resetButton);
  layout->addStretch(1);
}

void TrackedSharedImageSetProperties::connectEditors() {
  connect(m_trackingChoice, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &TrackedSharedImageSetProperties::onTrackingChosen);
  connect(m_useTimestamps, &QCheckBox::toggled, this, &TrackedSharedImageSetProperties::onUseTimestamps);
  // The guard sits in this lambda and not in updateTemporalOffset(), so a direct call of that
  // method takes effect at any time. The handlers for the sequence choice and the timestamps test
  // m_updating themselves.
  connect(m_temporalOffset, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double value) {
    if (!m_updating)
      updateTemporalOffset(value);
  });
  // The matrix editors need no guard, because updateGUI() and updateCalibrationGUI() fill them
  // with setMatrixSilent(), which emits nothing.
  connect(m_calibrationWidget, &TransformationMatrixWidget::matrixChanged, this,
          [this](const Eigen::Matrix4d& matrix) { updateCal(matrix); });
  connect(m_registrationWidget, &TransformationMatrixWidget::matrixChanged, this,
          [this](const Eigen::Matrix4d& matrix) { updateReg(matrix); });
  connect(m_resetButton, &QPushButton::clicked, this, [this] { resetValues(); });
}

TransformationMatrixWidget* TrackedSharedImageSetProperties::createCalibrationMatrixWidget(QWidget* parent) {
  return new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), parent,
                                        Pose::TransformationConvention::SecondToFirst, tr("Tracker"), tr("Image"),
                                        Flags<Types>(Types::Matrix) | Types::FrameNames, allButtons);
}

void TrackedSharedImageSetProperties::updateCalibrationGUI() {
  if (!m_calibrationWidget)
    return;
  // Without a sequence the editor shows the identity, so no matrix of an earlier sequence stays on
  // screen.
  const TrackingSequence* sequence = currentTracking();
  m_calibrationWidget->setMatrixSilent(sequence ? sequence->calibration() : Eigen::Matrix4d::Identity());
}

void TrackedSharedImageSetProperties::updateGUI() {
  if (!m_initialized)
    return;
  // Stays raised until every editor is filled. Otherwise setting the offset field to the first
  // set's value would write that value into all the other sets.
  m_updating = true;
  const TrackedSharedImageSet* image = m_trackingAlgorithm ? m_trackingAlgorithm->image() : nullptr;
  const TrackingSequence* sequence = currentTracking();
  m_trackingChoice->setCurrentIndex(image ? image->trackingUsed() : -1);
  m_useTimestamps->setChecked(image && image->useTimestamps());
  m_temporalOffset->setValue(sequence ? sequence->temporalOffset() : 0.0);
  m_registrationWidget->setMatrixSilent(sequence ? sequence->registration() : Eigen::Matrix4d::Identity());
  const bool editable = sequence != nullptr;
  // The sequence choice is not in this list: it stays usable when no sequence is in use, so that
  // one can be picked.
  for (QWidget* editor : std::initializer_list<QWidget*>{m_temporalOffset, m_calibrationWidget, m_registrationWidget,
                                                        m_resetButton, m_useTimestamps})
    editor->setEnabled(editable);
  updateCalibrationGUI();
  m_updating = false;
}

void TrackedSharedImageSetProperties::emitImageSetPropertiesChangedSignal() {
  Q_EMIT imageSetPropertiesChanged();
}

// Common end of every edit made here: listeners are told first, then the views are updated. The
// data must already be written when this is called.
void TrackedSharedImageSetProperties::afterChange() {
  emitImageSetPropertiesChangedSignal();
  updateDisplay();
}

// Every edited sequence receives the same matrix, whatever it held before. The editor is not
// refreshed, so code that calls this directly must call updateGUI() to see the value there.
void TrackedSharedImageSetProperties::updateCal(const Eigen::Matrix4d& calibration) {
  for (TrackingSequence* sequence : trackingSequences())
    sequence->setCalibration(calibration);
  afterChange();
}

void TrackedSharedImageSetProperties::updateReg(const Eigen::Matrix4d& registration) {
  for (TrackingSequence* sequence : trackingSequences())
    sequence->setRegistration(registration);
  afterChange();
}

void TrackedSharedImageSetProperties::updateTemporalOffset(double offsetMs) {
  for (TrackingSequence* sequence : trackingSequences())
    sequence->setTemporalOffset(offsetMs);
  afterChange();
}

void TrackedSharedImageSetProperties::resetValues() {
  // The saved pointers are compared by address against the present sequences before any of them is
  // followed.
  const std::vector<TrackingSequence*> current = trackingSequences();
  for (const SavedValues& saved : m_saved) {
    // Only sequences that are still edited: one taken out of use may have gone since.
    if (std::find(current.begin(), current.end(), saved.sequence) == current.end())
      continue;
    saved.sequence->setCalibration(saved.calibration);
    saved.sequence->setRegistration(saved.registration);
    saved.sequence->setTemporalOffset(saved.temporalOffset);
  }
  // The editors are filled silently, so a reset of several values still sends one signal, from
  // afterChange().
  updateGUI();
  afterChange();
}

void TrackedSharedImageSetProperties::onTrackingChosen(int index) {
  TrackedSharedImageSet* image = m_trackingAlgorithm ? m_trackingAlgorithm->image() : nullptr;
  // Index -1 comes from a combo box without a selection. Choosing the sequence already in use ends
  // here too, without a signal.
  if (m_updating || !image || index < 0 || index >= image->numTracking() || index == image->trackingUsed())
    return;
  // The list was filled from the first image set, so the index applies to that set alone; the
  // other sets keep their sequence.
  image->setUseTracking(index);
  // The new sequence has its own calibration, registration and offset, so the editors are filled
  // again before the change is announced.
  updateGUI();
  afterChange();
}

void TrackedSharedImageSetProperties::onUseTimestamps(bool use) {
  if (m_updating || !m_trackingAlgorithm)
    return;
  // Unlike the choice of sequence, this goes to every image set, including those without a
  // sequence in use.
  for (TrackedSharedImageSet* image : m_trackingAlgorithm->images())
    image->setUseTimestamps(use);
  afterChange();
}

}  // namespace Velkaron
