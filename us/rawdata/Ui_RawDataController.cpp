/*
 * Builds the panel as one vertical column: a disable box at the right edge, a group with the data
 * table, a group with the action buttons and an info label at the bottom. setupUi creates the
 * widgets, stores them in the public pointers and ends with retranslateUi, which fills in the
 * texts. No signals are connected here, and the table gets its columns but neither rows nor header
 * labels.
 */
#include "us/rawdata/Ui_RawDataController.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace Velkaron::US {

// To be called once per `top`, since a widget can hold only one top-level layout. Widgets and
// layouts end up in the parent chain below `top`, so Qt deletes them with it and this class needs
// no destructor.
void Ui_RawDataController::setupUi(QWidget* top) {
  top->setObjectName("RawDataController");
  top->resize(282, 373);
  verticalLayout = new QVBoxLayout(top);
  verticalLayout->setObjectName("verticalLayout");

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  // The expanding spacer takes up the spare width and so pushes the check box to the right; the
  // layout owns it.
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  checkBoxDisable = new QCheckBox(top);
  checkBoxDisable->setObjectName("checkBoxDisable");
  horizontalLayout->addWidget(checkBoxDisable);
  verticalLayout->addLayout(horizontalLayout);

  groupBoxVisualization = new QGroupBox(top);
  groupBoxVisualization->setObjectName("groupBoxVisualization");
  gridLayout_3 = new QGridLayout(groupBoxVisualization);
  gridLayout_3->setObjectName("gridLayout_3");
  tableWidgetData = new QTableWidget(groupBoxVisualization);
  tableWidgetData->setObjectName("tableWidgetData");
  tableWidgetData->setColumnCount(3);
  // With MultiSelection a plain click toggles a row without clearing the others, and SelectRows
  // extends the click to the whole row.
  tableWidgetData->setSelectionMode(QAbstractItemView::MultiSelection);
  tableWidgetData->setSelectionBehavior(QAbstractItemView::SelectRows);
  tableWidgetData->verticalHeader()->setVisible(false);
  gridLayout_3->addWidget(tableWidgetData, 0, 0);
  checkBoxShowFrameGeometry = new QCheckBox(groupBoxVisualization);
  checkBoxShowFrameGeometry->setObjectName("checkBoxShowFrameGeometry");
  // Set while nothing is connected yet, so no slot hears of it; code that depends on the starting
  // state has to read it.
  checkBoxShowFrameGeometry->setChecked(true);
  gridLayout_3->addWidget(checkBoxShowFrameGeometry, 1, 0);
  verticalLayout->addWidget(groupBoxVisualization);

  groupBoxActions = new QGroupBox(top);
  groupBoxActions->setObjectName("groupBoxActions");
  gridLayout = new QGridLayout(groupBoxActions);
  gridLayout->setObjectName("gridLayout");
  pushButtonSegment = new QPushButton(groupBoxActions);
  pushButtonSegment->setObjectName("pushButtonSegment");
  gridLayout->addWidget(pushButtonSegment, 0, 0);
  pushButtonExportSelectionBMode = new QPushButton(groupBoxActions);
  pushButtonExportSelectionBMode->setObjectName("pushButtonExportSelectionBMode");
  gridLayout->addWidget(pushButtonExportSelectionBMode, 1, 0);
  pushButtonExportSelectionRaw = new QPushButton(groupBoxActions);
  pushButtonExportSelectionRaw->setObjectName("pushButtonExportSelectionRaw");
  gridLayout->addWidget(pushButtonExportSelectionRaw, 2, 0);
  verticalLayout->addWidget(groupBoxActions);

  labelInfo = new QLabel(top);
  labelInfo->setObjectName("labelInfo");
  verticalLayout->addWidget(labelInfo);
  retranslateUi(top);
}

// Needs the widgets setupUi made, as the pointers are null before it. Calling it again overwrites
// texts set elsewhere, including a message in labelInfo.
void Ui_RawDataController::retranslateUi(QWidget* top) {
  top->setWindowTitle("Sweep Processing");
  checkBoxDisable->setText("Disable");
  groupBoxVisualization->setTitle("Visualization");
  checkBoxShowFrameGeometry->setText("Show Frame Geometry");
  groupBoxActions->setTitle("Actions");
  pushButtonSegment->setText("Segment");
  pushButtonExportSelectionBMode->setText("Export Table Selection in B-mode");
  pushButtonExportSelectionRaw->setText("Export Table Selection in Raw");
  labelInfo->setText(QString());
}

}  // namespace Velkaron::US
