#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/reg/RegistrationReport.h"

#include <QFont>
#include <QLabel>

namespace Velkaron {

/// Where a registration panel shows what its last run reported: the lines the run logged
/// (RegistrationReport::Result: its text and, beyond the plausibility bound, its warning; the
/// lines the command line prints), so that the panel and the command line never tell a run two
/// ways. The sentences wrap to the panel's width, never between a number and its unit; the
/// indented rows (the change of pose) stay whole in a fixed-width font that shrinks, down to
/// 70 %, until they fit, and wrap only when even that is too wide. The label takes the width its panel gives and never widens it. The
/// text can be selected and copied. Hidden while there is nothing to show.
class VELKARON_GUI_EXPORT RegistrationReportLabel : public QLabel {
  Q_OBJECT

public:
  explicit RegistrationReportLabel(QWidget* parent = nullptr);

  /// Shows what `result` reported until the next call; null hides the label.
  void showRegistration(const RegistrationReport::Result* result);

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  /// Lays the report out for the label's width: the font size and whether the rows stay whole.
  void layOut();

  QString m_report;
  QFont m_fullSize;
  int m_laidOutWidth = -1;
};

}  // namespace Velkaron
