#pragma once

#include "sdk/gui/GuiExport.h"

#include <QDialog>

namespace Velkaron {

class Data;
class GlView;

/// A window beside the views holding the display options of one data in one view (the
/// widget its display handler builds, or the transfer function of a volume). It does not
/// block the window behind it and deletes itself when closed; the display closes it when the
/// data leaves the view.
class VELKARON_GUI_EXPORT DisplayOptionsDialog : public QDialog {
  Q_OBJECT

public:
  /// Takes over `options`; `data` and `view` are not owned.
  DisplayOptionsDialog(Data& data, GlView& view, QWidget* options, QWidget* parent);
  ~DisplayOptionsDialog() override;

  Data* data() const { return m_data; }
  GlView* view() const { return m_view; }
  QWidget* optionsWidget() const { return m_options; }

private:
  Data* m_data;
  GlView* m_view;
  QWidget* m_options;
};

}  // namespace Velkaron
