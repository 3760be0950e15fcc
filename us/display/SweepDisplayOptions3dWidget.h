#pragma once

#include "us/UsExport.h"

#include <QWidget>

class QComboBox;

namespace Velkaron {
class DisplayOptions3dWidget;
namespace GUI {
class DisplayBase;
class View;
}  // namespace GUI
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// The 3D display options of a sweep in a 3D view: its render mode ("renderMode3d" of the
/// sweep's SweepDisplayOptions) and, for the transfer-function mode, the transfer function's
/// window, level and opacity (the sweep's DisplayOptions3d). Both components are made on the
/// sweep when missing.
class VELKARON_US_EXPORT SweepDisplayOptions3dWidget : public QWidget {
  Q_OBJECT

public:
  /// Nothing is owned; the widget must not outlive the sweep.
  SweepDisplayOptions3dWidget(UltrasoundSweep* sweep, GUI::DisplayBase* display, GUI::View* view,
                              QWidget* parent = nullptr);
  ~SweepDisplayOptions3dWidget() override;

  QComboBox* renderModeBox() const { return m_renderMode; }
  DisplayOptions3dWidget* transferFunctionWidget() const { return m_options3d; }

private:
  void onRenderModeChanged(int index);

  UltrasoundSweep* m_sweep;
  GUI::DisplayBase* m_display;
  QComboBox* m_renderMode = nullptr;
  DisplayOptions3dWidget* m_options3d = nullptr;
};

}  // namespace Velkaron::US
