/*
 * Builds the widget tree of the frame processing panel: three titled groups for geometry,
 * processing and colour masking, one under another. Two helpers create the named widgets with
 * their parents, and setupUi() adds them to the layout of their group. Ownership follows Qt's
 * parent chain up to the top widget, and the class keeps only pointers. Some options sit in
 * container widgets with their own layouts, and no signals are connected, so showing, enabling and
 * reacting are left to the code that uses the panel.
 */
#include "us/processing/Ui_ProcessUltrasoundController.h"

#include "sdk/gui/NumberField.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {

// Passing the parent on creation gives the widget an owner at once; the object name is what
// findChild() and style sheets can select it by.
template <typename W>
W* namedWidget(QWidget* parent, const char* name) {
  auto* widget = new W(parent);
  widget->setObjectName(name);
  return widget;
}

QCheckBox* namedCheckBox(QWidget* parent, const char* name, const char* text) {
  auto* box = namedWidget<QCheckBox>(parent, name);
  box->setText(QObject::tr(text));
  return box;
}

}  // namespace

void Ui_ProcessUltrasoundController::setupUi(QWidget* top) {
  top->setObjectName("ProcessUltrasoundController");
  top->setWindowTitle(QObject::tr("Form"));
  verticalLayout = new QVBoxLayout(top);
  // Zero margins let the groups reach the edges of the top widget.
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  groupBox_2 = namedWidget<QGroupBox>(top, "groupBox_2");
  groupBox_2->setTitle(QObject::tr("Geometry"));
  geometryLayout = new QVBoxLayout(groupBox_2);
  checkBox_showOutline = namedCheckBox(groupBox_2, "checkBox_showOutline", "Show geometry outline");
  checkBox_showOutline->setChecked(true);
  geometryLayout->addWidget(checkBox_showOutline);
  verticalLayout->addWidget(groupBox_2);

  groupBox_3 = namedWidget<QGroupBox>(top, "groupBox_3");
  groupBox_3->setTitle(QObject::tr("Processing"));
  auto* processing = new QVBoxLayout(groupBox_3);
  checkBox_applyMask = namedCheckBox(groupBox_3, "checkBox_applyMask", "Mask pixels outside geometry");
  checkBox_applyCrop = namedCheckBox(groupBox_3, "checkBox_applyCrop", "Crop around geometry");
  checkBox_extraCrop = namedCheckBox(groupBox_3, "checkBox_extraCrop", "Extra crop margins");
  processing->addWidget(checkBox_applyMask);
  processing->addWidget(checkBox_applyCrop);
  processing->addWidget(checkBox_extraCrop);

  // Hiding or disabling this container acts on the four margin fields, their labels and the check
  // box together.
  widget_margins = namedWidget<QWidget>(groupBox_3, "widget_margins");
  marginsLayout = new QGridLayout(widget_margins);
  spinBox_marginLeft = namedWidget<QSpinBox>(widget_margins, "spinBox_marginLeft");
  spinBox_marginRight = namedWidget<QSpinBox>(widget_margins, "spinBox_marginRight");
  spinBox_marginTop = namedWidget<QSpinBox>(widget_margins, "spinBox_marginTop");
  spinBox_marginBottom = namedWidget<QSpinBox>(widget_margins, "spinBox_marginBottom");
  // Two pairs of label and field share a row: labels in columns 0 and 2, fields in 1 and 3. The
  // check box below them spans all 4 columns.
  marginsLayout->addWidget(new QLabel(QObject::tr("Left:"), widget_margins), 0, 0);
  marginsLayout->addWidget(spinBox_marginLeft, 0, 1);
  marginsLayout->addWidget(new QLabel(QObject::tr("Right:"), widget_margins), 0, 2);
  marginsLayout->addWidget(spinBox_marginRight, 0, 3);
  marginsLayout->addWidget(new QLabel(QObject::tr("Top:"), widget_margins), 1, 0);
  marginsLayout->addWidget(spinBox_marginTop, 1, 1);
  marginsLayout->addWidget(new QLabel(QObject::tr("Bottom:"), widget_margins), 1, 2);
  marginsLayout->addWidget(spinBox_marginBottom, 1, 3);
  checkBox_extraCropAbsolute =
      namedCheckBox(widget_margins, "checkBox_extraCropAbsolute", "Margins with respect to original image");
  marginsLayout->addWidget(checkBox_extraCropAbsolute, 2, 0, 1, 4);
  processing->addWidget(widget_margins);

  depthLayout = new QHBoxLayout();
  checkBox_applyDepth = namedCheckBox(groupBox_3, "checkBox_applyDepth", "Depth");
  doubleSpinBoxDepth = namedWidget<NumberField>(groupBox_3, "doubleSpinBoxDepth");
  // Qt clamps a value to the range in force when it is set, so the maximum comes before the value.
  doubleSpinBoxDepth->setMaximum(250.0);
  doubleSpinBoxDepth->setValue(0.0);
  doubleSpinBoxDepth->setSuffix(QObject::tr(" mm"));
  depthLayout->addWidget(checkBox_applyDepth);
  depthLayout->addWidget(doubleSpinBoxDepth);
  processing->addLayout(depthLayout);
  checkBox_duplicateFrames = namedCheckBox(groupBox_3, "checkBox_duplicateFrames", "Remove duplicate frames");
  processing->addWidget(checkBox_duplicateFrames);
  widget_duplicates = namedWidget<QWidget>(groupBox_3, "widget_duplicates");
  // The layout needs no variable: its parent takes it over and layout() returns it in the next
  // line. It stays empty here, ready for widgets added later.
  new QVBoxLayout(widget_duplicates);
  widget_duplicates->layout()->setContentsMargins(0, 0, 0, 0);
  processing->addWidget(widget_duplicates);
  verticalLayout->addWidget(groupBox_3);

  groupBox = namedWidget<QGroupBox>(top, "groupBox");
  groupBox->setTitle(QObject::tr("Color masking"));
  auto* colour = new QGridLayout(groupBox);
  label_colorRemovalThreshold = new QLabel(QObject::tr("Threshold for color removal"), groupBox);
  spinBox_colorRemovalThreshold = namedWidget<QSpinBox>(groupBox, "spinBox_colorRemovalThreshold");
  spinBox_colorRemovalThreshold->setRange(0, 255);
  checkBox_inpaint = namedCheckBox(groupBox, "checkBox_inpaint", "Inpaint masked regions");
  colour->addWidget(label_colorRemovalThreshold, 0, 0);
  colour->addWidget(spinBox_colorRemovalThreshold, 0, 1);
  colour->addWidget(checkBox_inpaint, 1, 0, 1, 2);
  verticalLayout->addWidget(groupBox);
}

}  // namespace Velkaron::US
