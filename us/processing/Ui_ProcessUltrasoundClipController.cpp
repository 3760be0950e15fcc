/*
 * Builds the widget tree of the clip processing panel in code: a group of geometry buttons, a
 * group of processing options and an apply button, stacked from top to bottom. setupUi() fills the
 * public pointers of the class, and Qt's parent ownership deletes the widgets together with the
 * top widget. No signals are connected here, so the buttons do nothing until the code that uses
 * the panel wires them up.
 */
#include "us/processing/Ui_ProcessUltrasoundClipController.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {

// W must have a constructor that takes just a parent, and a setText(); the push buttons and check
// boxes used here have both.
template <typename W>
W* clipPanelWidget(QWidget* parent, const char* name, const char* text) {
  auto* widget = new W(parent);
  widget->setObjectName(name);
  widget->setText(QObject::tr(text));
  return widget;
}

}  // namespace

void Ui_ProcessUltrasoundClipController::setupUi(QWidget* top) {
  top->setObjectName("ProcessUltrasoundClipController");
  top->setWindowTitle(QObject::tr("Form"));
  // The layout installs itself on the top widget, which must not have one yet, so setupUi() is to
  // be called once per widget.
  verticalLayout = new QVBoxLayout(top);

  groupBox_geometryDefinition = new QGroupBox(QObject::tr("Ultrasound geometry definition"), top);
  groupBox_geometryDefinition->setObjectName("groupBox_geometryDefinition");
  geometryLayout = new QVBoxLayout(groupBox_geometryDefinition);
  // Made without a parent; addLayout() below hands it over to the geometry layout.
  buttonsLayout = new QGridLayout();
  pushButton_detectGeometry = clipPanelWidget<QPushButton>(groupBox_geometryDefinition, "pushButton_detectGeometry", "Detect");
  pushButton_wholeImageGeometry =
      clipPanelWidget<QPushButton>(groupBox_geometryDefinition, "pushButton_wholeImageGeometry", "Whole image");
  pushButton_initGeometry =
      clipPanelWidget<QPushButton>(groupBox_geometryDefinition, "pushButton_initGeometry", "Default value");
  buttonsLayout->addWidget(pushButton_detectGeometry, 0, 0);
  buttonsLayout->addWidget(pushButton_wholeImageGeometry, 1, 0);
  buttonsLayout->addWidget(pushButton_initGeometry, 2, 0);
  geometryLayout->addLayout(buttonsLayout);
  verticalLayout->addWidget(groupBox_geometryDefinition);

  groupBox_processing = new QGroupBox(QObject::tr("Image Processing"), top);
  groupBox_processing->setObjectName("groupBox_processing");
  auto* processing = new QVBoxLayout(groupBox_processing);
  checkBox_createNewImage = clipPanelWidget<QCheckBox>(groupBox_processing, "checkBox_createNewImage", "Create new image");
  checkBox_convertSweep = clipPanelWidget<QCheckBox>(groupBox_processing, "checkBox_convertSweep", "Convert to sweep");
  checkBox_frameGeometryOffset = clipPanelWidget<QCheckBox>(groupBox_processing, "checkBox_frameGeometryOffset",
                                                            "Frame geometry calibration correction");
  processing->addWidget(checkBox_createNewImage);
  processing->addWidget(checkBox_convertSweep);
  processing->addWidget(checkBox_frameGeometryOffset);
  verticalLayout->addWidget(groupBox_processing);

  pushButton_apply = clipPanelWidget<QPushButton>(top, "pushButton_apply", "Process Clip");
  verticalLayout->addWidget(pushButton_apply);
  // The stretch takes up spare height, which keeps the groups at the top.
  verticalLayout->addStretch(1);
}

}  // namespace Velkaron::US
