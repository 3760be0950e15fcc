#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;

namespace Velkaron {

class Data;
class DisplayOptions3d;
namespace GUI {
class DisplayBase;
class View;
}  // namespace GUI

/// Edits the 3D display options of one data: window, level, opacity and inversion of the
/// transfer function's input; optionally shows the data's smallest and largest value (the
/// focus image's) beside them. Every edit is written at once and the display redraws.
class VELKARON_GUI_EXPORT DisplayOptions3dWidget : public QWidget {
  Q_OBJECT

public:
  /// `display` and `view` (either may be null) are not owned.
  DisplayOptions3dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent = nullptr);
  ~DisplayOptions3dWidget() override;

  /// The options to edit (not owned; null edits nothing) and their data (for the range).
  void setDataOptions(DisplayOptions3d* options, Data* data);
  DisplayOptions3d* dataOptions() const { return m_options; }
  void setShowMinMax(bool show);
  bool showMinMax() const { return m_showMinMax; }
  /// The range text shown ("min .. max"), empty without an image.
  QString rangeText() const;

private:
  void updateControls();
  void applyControls();
  void showRange();

  GUI::DisplayBase* m_display;
  DisplayOptions3d* m_options = nullptr;
  Data* m_data = nullptr;
  bool m_showMinMax = false;
  QDoubleSpinBox* m_window = nullptr;
  QDoubleSpinBox* m_level = nullptr;
  QDoubleSpinBox* m_alpha = nullptr;
  QCheckBox* m_invert = nullptr;
  QLabel* m_range = nullptr;
};

}  // namespace Velkaron
