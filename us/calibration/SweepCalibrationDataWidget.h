#pragma once

#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/UsExport.h"

#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QPushButton;

namespace Velkaron {
class TransformationMatrixWidget;
}

namespace Velkaron::US {

class SweepCalibrationData;

/// Editor of a calibration store: the list of its keys and the matrix of the selected one,
/// which can be edited or removed. Each list item carries its ProbeTrackerPair under
/// Qt::UserRole.
class VELKARON_US_EXPORT SweepCalibrationDataWidget : public QWidget, public SignalReceiver {
  Q_OBJECT
public:
  explicit SweepCalibrationDataWidget(QWidget* parent = nullptr);
  ~SweepCalibrationDataWidget() override;

  /// Shows `data` (not owned) and follows its changes; null: nothing.
  void setCalibrationData(SweepCalibrationData* data);
  /// Rebuilds the list from the store; the shown matrix stays until another item is picked.
  void updateList();
  void onCurrentItemChanged(const ProbeTrackerPair& key);
  /// Stores the edited matrix under the shown key (a matrix that is not rigid is refused).
  void onMatrixChanged();
  std::optional<ProbeTrackerPair> selectedProbeTrackerPair() const;
  QListWidget* listWidget() const { return m_list; }
  TransformationMatrixWidget* matrixView() const { return m_matrixView; }
  QPushButton* removeButton() const { return m_removeButton; }
  QLabel* label() const { return m_label; }

private:
  void removeCurrent();

  QListWidget* m_list = nullptr;
  TransformationMatrixWidget* m_matrixView = nullptr;
  QLabel* m_label = nullptr;
  QPushButton* m_removeButton = nullptr;
  SweepCalibrationData* m_data = nullptr;
  std::optional<ProbeTrackerPair> m_current;
  int m_dataConnection = 0;
};

}  // namespace Velkaron::US

Q_DECLARE_METATYPE(Velkaron::US::ProbeTrackerPair)
