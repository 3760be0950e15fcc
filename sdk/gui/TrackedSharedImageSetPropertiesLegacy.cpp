/*
 * Arranges the base panel's editors in tabs and adds two fields for the frame size. The base
 * init() calls the overridden layoutEditors(), which creates the tabs and the size fields, and
 * then the overridden updateGUI(), which fills them. A size entered there goes straight into every
 * set that has frames, followed by the same signal and view update as the other edits.
 */
#include "sdk/gui/TrackedSharedImageSetPropertiesLegacy.h"

#include "sdk/gui/NumberField.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace Velkaron {

TrackedSharedImageSetPropertiesLegacy::TrackedSharedImageSetPropertiesLegacy(
  TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent)
  : TrackedSharedImageSetProperties(algorithm, parent) {}

TrackedSharedImageSetPropertiesLegacy::~TrackedSharedImageSetPropertiesLegacy() = default;

void TrackedSharedImageSetPropertiesLegacy::init() {
  // layoutEditors() creates the tabs during the base init(), so a non-null pointer means that
  // init() has already run.
  if (m_tabs)
    return;
  if (trackingAlgorithm())
    for (TrackedSharedImageSet* set : trackingAlgorithm()->images())
      if (set->size() > 0)
        m_savedSizes.push_back({set, {set->sizeX(), set->sizeY()}});
  TrackedSharedImageSetProperties::init();
}

void TrackedSharedImageSetPropertiesLegacy::layoutEditors() {
  auto* layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  m_tabs->addTab(calibrationTab(), tr("Calibration"));
  m_tabs->addTab(registrationTab(), tr("Registration"));
  m_tabs->addTab(timeAndSizeTab(), tr("Time / Size"));
  layout->addWidget(m_tabs);
  layout->addWidget(resetButton());
  // Connected after the tabs are added: adding the first one already emits currentChanged, which
  // would reach propertiesTabChanged() while the panel is half built.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { propertiesTabChanged(index); });
}

// The sequence choice sits in this tab, yet it also decides which registration and offset the
// other tabs show.
QWidget* TrackedSharedImageSetPropertiesLegacy::calibrationTab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->addLayout(trackingChoiceRows());
  layout->addWidget(boxAround(tr("Calibration"), calibrationWidget()));
  layout->addStretch(1);
  return tab;
}

QWidget* TrackedSharedImageSetPropertiesLegacy::registrationTab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(boxAround(tr("Registration"), registrationWidget()));
  m_registrationButtons = new QHBoxLayout;
  layout->addLayout(m_registrationButtons);
  layout->addStretch(1);
  return tab;
}

QWidget* TrackedSharedImageSetPropertiesLegacy::timeAndSizeTab() {
  auto* tab = new QWidget(this);
  auto* rows = new QFormLayout(tab);
  rows->addRow(tr("Temporal offset"), temporalOffsetField());
  // The loop goes over the addresses of the two members, so that it can store the new fields in
  // them.
  for (QDoubleSpinBox** field : {&m_sizeX, &m_sizeY}) {
    *field = new NumberField(tab);
    (*field)->setRange(0.001, 1e5);
    (*field)->setSuffix(tr(" mm"));
  }
  rows->addRow(tr("Frame width"), m_sizeX);
  rows->addRow(tr("Frame height"), m_sizeY);
  // Connected after setRange(), which can move a field's value into the range and emit
  // valueChanged; that number would otherwise be written into the sets.
  connect(m_sizeX, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double x) { setSizeX(x); });
  connect(m_sizeY, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double y) { setSizeY(y); });
  return tab;
}

void TrackedSharedImageSetPropertiesLegacy::updateGUI() {
  TrackedSharedImageSetProperties::updateGUI();
  const TrackedSharedImageSet* shown = trackingAlgorithm() ? trackingAlgorithm()->image() : nullptr;
  // When the first set has no frames, the fields keep what they showed before.
  if (shown && shown->size() > 0)
    showFrameSize(shown->sizeX(), shown->sizeY());
}

void TrackedSharedImageSetPropertiesLegacy::showFrameSize(double sizeX, double sizeY) {
  // updateGUI() may be called before init(). Both fields are created together, so testing one is
  // enough.
  if (!m_sizeX)
    return;
  // The base's m_updating is already lowered here, so the signals are blocked instead. Otherwise
  // showing the first set's width would give that width to every other set.
  const QSignalBlocker blockX(m_sizeX);
  const QSignalBlocker blockY(m_sizeY);
  m_sizeX->setValue(sizeX);
  m_sizeY->setValue(sizeY);
}

void TrackedSharedImageSetPropertiesLegacy::setSizeX(double sizeX) {
  if (!trackingAlgorithm())
    return;
  // With sets of 40 x 30 and 50 x 20, entering 60 gives 60 x 30 and 60 x 20.
  for (TrackedSharedImageSet* set : trackingAlgorithm()->images())
    if (set->size() > 0)
      set->setSize(sizeX, set->sizeY(), true);
  afterSizeChange();
}

void TrackedSharedImageSetPropertiesLegacy::setSizeY(double sizeY) {
  if (!trackingAlgorithm())
    return;
  for (TrackedSharedImageSet* set : trackingAlgorithm()->images())
    if (set->size() > 0)
      set->setSize(set->sizeX(), sizeY, true);
  afterSizeChange();
}

// Repeats the steps of the base's afterChange(), which is private there.
void TrackedSharedImageSetPropertiesLegacy::afterSizeChange() {
  emitImageSetPropertiesChangedSignal();
  updateDisplay();
}

void TrackedSharedImageSetPropertiesLegacy::propertiesTabChanged(int) {}

void TrackedSharedImageSetPropertiesLegacy::resetValues() {
  // The sizes go back first: the base method then calls this class's updateGUI(), which shows
  // them, and sends the one signal for the whole reset.
  for (const auto& [set, size] : m_savedSizes)
    set->setSize(size.first, size.second, true);
  TrackedSharedImageSetProperties::resetValues();
}

}  // namespace Velkaron
