/*
 * Holds plain pointers to the widgets of one panel so that other code can reach them by name once
 * setupUi() has created them.
 */
#pragma once

#include "us/UsExport.h"

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace Velkaron::US {

/// The widgets of the clip processing panel, built in code with their object names.
class VELKARON_US_EXPORT Ui_ProcessUltrasoundClipController {
public:
  // The pointers are null before setupUi() and do not own: Qt deletes the widgets with their
  // parent, after which they must not be used.
  QVBoxLayout* verticalLayout = nullptr;
  QGroupBox* groupBox_geometryDefinition = nullptr;
  QVBoxLayout* geometryLayout = nullptr;
  QGridLayout* buttonsLayout = nullptr;
  QPushButton* pushButton_detectGeometry = nullptr;
  QPushButton* pushButton_wholeImageGeometry = nullptr;
  QPushButton* pushButton_initGeometry = nullptr;
  QGroupBox* groupBox_processing = nullptr;
  QCheckBox* checkBox_createNewImage = nullptr;
  QCheckBox* checkBox_convertSweep = nullptr;
  QCheckBox* checkBox_frameGeometryOffset = nullptr;
  QPushButton* pushButton_apply = nullptr;

  void setupUi(QWidget* top);
};

}  // namespace Velkaron::US
