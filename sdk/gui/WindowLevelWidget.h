#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;

namespace Velkaron {

class Data;
class DisplayWidgetMulti;

/// Window and level of what the display's 2D views show: a list of presets ("Custom", "Full
/// range" and the CT presets of ctWindowPresets, in Hounsfield units) and two fields, "W" and
/// "L", to type them. They edit the display's windowed data (DisplayWidgetMulti::windowedData,
/// the CT of a fused view) in every 2D view, and follow what the views show and what a
/// right-button drag in a view does. Disabled while no view shows an image.
class VELKARON_GUI_EXPORT WindowLevelWidget : public QWidget {
  Q_OBJECT

public:
  /// `display` is not owned and outlives the widget.
  explicit WindowLevelWidget(DisplayWidgetMulti* display, QWidget* parent = nullptr);
  ~WindowLevelWidget() override;

  QComboBox* presets() const { return m_presets; }
  QDoubleSpinBox* windowField() const { return m_window; }
  QDoubleSpinBox* levelField() const { return m_level; }

  /// Shows the window and level of the display's windowed data again.
  void updateControls();

private:
  void applyPreset(int index);
  void applyFields();

  DisplayWidgetMulti* m_display;
  QComboBox* m_presets = nullptr;
  QDoubleSpinBox* m_window = nullptr;
  QDoubleSpinBox* m_level = nullptr;
};

}  // namespace Velkaron
