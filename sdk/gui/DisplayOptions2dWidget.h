#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;

namespace Velkaron {

class Data;
class DisplayOptions2d;
namespace GUI {
class DisplayBase;
class View;
}  // namespace GUI

/// Edits the 2D display options of one data in one view: window, level, gamma, opacity and
/// inversion. Every edit is written to the options at once and the display redraws.
class VELKARON_GUI_EXPORT DisplayOptions2dWidget : public QWidget {
  Q_OBJECT

public:
  /// `display` and `view` (either may be null) are not owned.
  DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent = nullptr);
  ~DisplayOptions2dWidget() override;

  /// The options to edit (not owned; null edits nothing) and the data they belong to.
  void setDisplayOptions(DisplayOptions2d* options, Data* data);
  DisplayOptions2d* displayOptions() const { return m_options; }

private:
  void updateControls();
  void applyControls();

  GUI::DisplayBase* m_display;
  DisplayOptions2d* m_options = nullptr;
  QDoubleSpinBox* m_window = nullptr;
  QDoubleSpinBox* m_level = nullptr;
  QDoubleSpinBox* m_gamma = nullptr;
  QDoubleSpinBox* m_alpha = nullptr;
  QCheckBox* m_invert = nullptr;
};

}  // namespace Velkaron
