/*
 * Shows a registration report as plain text fitted to the label's width. showRegistration() keeps
 * the unaltered report in m_report, and layOut() derives font and text from it for each new report
 * or width, so changes made for one width never carry over to the next.
 */
#include "sdk/gui/RegistrationReportLabel.h"

#include "sdk/gui/QtWidgetHelpers.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace Velkaron {

namespace {

/// The rows that stay whole: the indented lines (the change of pose).
bool isRow(const QString& line) { return line.startsWith(' '); }

}  // namespace

RegistrationReportLabel::RegistrationReportLabel(QWidget* parent)
    : QLabel(parent), m_fullSize(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
  setObjectName("registrationReport");
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The panel decides the width; the font follows it (layOut).
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setFont(m_fullSize);
  hide();
}

void RegistrationReportLabel::showRegistration(const RegistrationReport::Result* result) {
  m_report.clear();
  if (result) {
    m_report = QString::fromStdString(result->text);
    if (!result->warning.empty())
      m_report += '\n' + QString::fromStdString(result->warning);
  }
  layOut();
  setVisible(!m_report.isEmpty());
}

void RegistrationReportLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // Setting font and text may resize the label again; an unchanged width ends that here.
  if (width() != m_laidOutWidth)
    layOut();
}

void RegistrationReportLabel::layOut() {
  m_laidOutWidth = width();
  QStringList lines = m_report.split('\n');
  // Comparing character counts is enough because the font has a fixed width. Without rows this
  // stays empty and fits at full size.
  QString widestRow;
  for (const QString& line : lines)
    if (isRow(line) && line.size() > widestRow.size())
      widestRow = line;
  QFont font = m_fullSize;
  bool rowsFit = false;
  // A row 500 pixels wide at full size, in a label of 420, measures about 450 at 0.9 and 400 at
  // 0.8, so 0.8 is used.
  for (const double scale : {1.0, 0.9, 0.8, 0.7}) {
    font.setPointSizeF(m_fullSize.pointSizeF() * scale);
    rowsFit = QFontMetrics(font).horizontalAdvance(widestRow) <= m_laidOutWidth;
    if (rowsFit)
      break;
  }
  for (QString& line : lines) {
    if (!isRow(line))
      line = QtHelpers::withNumbersKeptWithTheirUnits(line);
    else if (rowsFit)
      line.replace(' ', QChar::Nbsp);  // no break within a row
  }
  setFont(font);
  setText(lines.join('\n'));
}

}  // namespace Velkaron
