/*
 * Gives access to the widgets of the frame processing panel after setupUi() has built them, with
 * forward declarations because only pointers are stored.
 */
#pragma once

#include "us/UsExport.h"

class QCheckBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace Velkaron::US {

/// The widgets of the frame processing panel, built in code with their object names.
class VELKARON_US_EXPORT Ui_ProcessUltrasoundController {
public:
  // The pointers are null until setupUi() runs; the widgets belong to their Qt parents and go when
  // the top widget is deleted.
  QVBoxLayout* verticalLayout = nullptr;
  QGroupBox* groupBox_2 = nullptr;  // "Geometry"
  QVBoxLayout* geometryLayout = nullptr;
  QCheckBox* checkBox_showOutline = nullptr;
  QGroupBox* groupBox_3 = nullptr;  // "Processing"
  QCheckBox* checkBox_applyMask = nullptr;
  QCheckBox* checkBox_applyCrop = nullptr;
  QCheckBox* checkBox_extraCrop = nullptr;
  QWidget* widget_margins = nullptr;
  QGridLayout* marginsLayout = nullptr;
  QSpinBox* spinBox_marginLeft = nullptr;
  QSpinBox* spinBox_marginRight = nullptr;
  QSpinBox* spinBox_marginTop = nullptr;
  QSpinBox* spinBox_marginBottom = nullptr;
  QCheckBox* checkBox_extraCropAbsolute = nullptr;
  QHBoxLayout* depthLayout = nullptr;
  QCheckBox* checkBox_applyDepth = nullptr;
  // setupUi() puts a NumberField here, held through its Qt base type.
  QDoubleSpinBox* doubleSpinBoxDepth = nullptr;
  QCheckBox* checkBox_duplicateFrames = nullptr;
  QWidget* widget_duplicates = nullptr;  // holds the duplicate-removal sub-panel
  QGroupBox* groupBox = nullptr;  // "Color masking"
  QLabel* label_colorRemovalThreshold = nullptr;
  QSpinBox* spinBox_colorRemovalThreshold = nullptr;
  QCheckBox* checkBox_inpaint = nullptr;

  // Expects a top widget without a layout; a second call would make a second set of widgets and
  // overwrite the pointers.
  void setupUi(QWidget* top);
};

}  // namespace Velkaron::US
