/*
 * Shows the calibrations of a store as a list beside an editable matrix, and writes edits and
 * removals back to that store. Picking an item loads its matrix and remembers its key in
 * m_current, which later edits and the Remove button act on. The list follows the store's changed
 * signal through one connection, whose id is kept in m_dataConnection so that it can be cut when
 * the store is swapped or while the widget itself writes.
 */
#include "us/calibration/SweepCalibrationDataWidget.h"

#include "sdk/gui/Dialogs.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "us/calibration/SweepCalibrationData.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {
// The static makes the registration run once, however many widgets are created.
void registerProbeTrackerPairMetaType() {
  static const int id = qRegisterMetaType<ProbeTrackerPair>("Velkaron::US::ProbeTrackerPair");
  (void)id;
}
}  // namespace

SweepCalibrationDataWidget::SweepCalibrationDataWidget(QWidget* parent) : QWidget(parent) {
  registerProbeTrackerPairMetaType();
  m_list = new QListWidget;
  m_matrixView = new TransformationMatrixWidget(
    Eigen::Matrix4d::Identity(), nullptr, Pose::TransformationConvention::FirstToSecond, {}, {},
    Flags<TransformationMatrixWidget::Types>(TransformationMatrixWidget::Types::Matrix) |
      TransformationMatrixWidget::Types::FrameNames,
    Flags<TransformationMatrixWidget::Options>(TransformationMatrixWidget::Options::IdentityButton) |
      TransformationMatrixWidget::Options::InvertButton | TransformationMatrixWidget::Options::PasteButton);
  m_label = new QLabel;
  m_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  m_removeButton = new QPushButton(tr("Remove"));
  m_removeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  m_removeButton->setEnabled(false);

  auto* listColumn = new QVBoxLayout;
  listColumn->addWidget(m_list);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(m_removeButton, 0, Qt::AlignRight);
  listColumn->addLayout(buttonRow);
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::VLine);
  auto* matrixColumn = new QVBoxLayout;
  matrixColumn->addWidget(m_label);
  matrixColumn->addWidget(m_matrixView);
  matrixColumn->addStretch();
  // Installing this layout on the widget makes it the parent of the widgets placed in the columns,
  // which were created without one.
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(listColumn, 1);
  layout->addWidget(separator, 1);
  layout->addLayout(matrixColumn, 3);

  connect(
    m_list, &QListWidget::currentItemChanged, this,
    [this](QListWidgetItem* item) {
      // The signal passes null when the list loses its current item, as on clear(), so this test
      // must precede data().
      if (item)
        onCurrentItemChanged(item->data(Qt::UserRole).value<ProbeTrackerPair>());
    },
    Qt::DirectConnection);
  connect(m_matrixView, &TransformationMatrixWidget::matrixChanged, this, [this] { onMatrixChanged(); });
  connect(m_removeButton, &QPushButton::clicked, this, [this] { removeCurrent(); });
  updateList();
}

SweepCalibrationDataWidget::~SweepCalibrationDataWidget() = default;

void SweepCalibrationDataWidget::setCalibrationData(SweepCalibrationData* data) {
  // The old store is still used here, so it must exist until this call has replaced it. Without
  // the disconnect its changes would go on rebuilding the list.
  if (m_data && m_dataConnection)
    m_data->changed.disconnect(m_dataConnection);
  m_data = data;
  m_dataConnection = 0;
  if (!data)
    return;
  m_dataConnection = data->changed.connect(static_cast<SignalReceiver*>(this), [this] { updateList(); });
  updateList();
}

void SweepCalibrationDataWidget::updateList() {
  m_list->clear();
  if (!m_data)
    return;
  for (const ProbeTrackerPair& key : m_data->knownProbeTrackerPairs()) {
    auto* item = new QListWidgetItem(QString::fromStdString(key.string()), m_list);
    // The key travels with the item because the text cannot give it back: probe "L1-2" with
    // tracker "A" and probe "L1" with tracker "2-A" both read "L1-2-A".
    item->setData(Qt::UserRole, QVariant::fromValue(key));
  }
}

void SweepCalibrationDataWidget::onCurrentItemChanged(const ProbeTrackerPair& key) {
  if (!m_data)
    return;
  // The panel is first put into its empty state and filled only once the matrix is found, so a key
  // the store no longer holds leaves editing and removal disabled.
  m_current.reset();
  m_label->setText(tr("No calibration selected"));
  m_matrixView->setMatrixSilent(Eigen::Matrix4d::Identity());
  m_matrixView->setEnabled(false);
  m_removeButton->setEnabled(false);
  std::optional<Eigen::Matrix4d> matrix = m_data->tipOfProbeCalibration(key);
  if (!matrix)
    return;
  m_current = key;
  m_matrixView->setEnabled(true);
  m_matrixView->setMatrixSilent(*matrix);
  m_matrixView->setFrameNames("Tracker", "Probe");
  m_label->setText(tr("Calibration to the tip of the probe"));
  m_removeButton->setEnabled(true);
}

void SweepCalibrationDataWidget::onMatrixChanged() {
  if (!m_current || !m_data)
    return;
  // The widget's own edit changes no key, so the list is not rebuilt (it would lose the
  // current item under the user's hands).
  m_data->changed.disconnect(m_dataConnection);
  // Goes to the remembered key. Other listeners of the store still hear of the edit, and a matrix
  // failing the store's test leaves the stored one unchanged.
  m_data->addTipOfProbeCalibration(m_matrixView->matrix(), *m_current);
  // The new id must be kept, as the next edit or change of store disconnects by it.
  m_dataConnection = m_data->changed.connect(static_cast<SignalReceiver*>(this), [this] { updateList(); });
}

void SweepCalibrationDataWidget::removeCurrent() {
  if (!m_current || !m_data)
    return;
  const QString text = tr("Remove the calibration %1?").arg(QString::fromStdString(m_current->string()));
  // Nothing is refreshed here: the removal emits changed, and that rebuilds the list.
  if (Dialogs::question(this, tr("Remove calibration"), text) == QMessageBox::Yes)
    m_data->removeCalibrationData(*m_current);
}

std::optional<ProbeTrackerPair> SweepCalibrationDataWidget::selectedProbeTrackerPair() const {
  QListWidgetItem* item = m_list->currentItem();
  if (!item)
    return std::nullopt;
  QVariant value = item->data(Qt::UserRole);
  // An item without a stored key yields no result here, where value() alone would return an empty
  // key.
  if (!value.canConvert<ProbeTrackerPair>())
    return std::nullopt;
  return value.value<ProbeTrackerPair>();
}

}  // namespace Velkaron::US
