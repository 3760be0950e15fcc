/*
 * Gives the panel direct access to its widgets and layouts through plain pointers, which are null
 * until setupUi has run. The objects belong to the widget passed to setupUi, so the pointers must
 * not be deleted and dangle once that widget is gone.
 */
#pragma once

#include "us/UsExport.h"

// Forward declarations suffice for pointers; code that uses the widgets includes their Qt headers
// itself.
class QCheckBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace Velkaron::US {

/// The widgets of the raw-data panel, built in code with their object names.
class VELKARON_US_EXPORT Ui_RawDataController {
public:
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QCheckBox* checkBoxDisable = nullptr;
  QGroupBox* groupBoxVisualization = nullptr;
  QGridLayout* gridLayout_3 = nullptr;
  QTableWidget* tableWidgetData = nullptr;
  QCheckBox* checkBoxShowFrameGeometry = nullptr;
  QGroupBox* groupBoxActions = nullptr;
  QGridLayout* gridLayout = nullptr;
  QPushButton* pushButtonSegment = nullptr;
  QPushButton* pushButtonExportSelectionBMode = nullptr;
  QPushButton* pushButtonExportSelectionRaw = nullptr;
  QLabel* labelInfo = nullptr;

  void setupUi(QWidget* top);
  void retranslateUi(QWidget* top);
};

}  // namespace Velkaron::US
