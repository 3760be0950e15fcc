/*
 * Helpers that fold group boxes and keep numbers beside their units in wrapped labels.
 */
#include "sdk/gui/QtWidgetHelpers.h"

#include <QGroupBox>
#include <QString>

namespace Velkaron::QtHelpers {

void makeExpandable(QGroupBox* group) {
  // A group that is already checkable is left alone, so a second call does not connect the slot
  // again.
  if (!group || group->isCheckable())
    return;
  group->setCheckable(true);
  group->setChecked(true);
  QObject::connect(group, &QGroupBox::toggled, group, [group](bool expanded) {
    // Looked up at each toggle, so children added later fold too.
    for (QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->setVisible(expanded);
  });
}

QString withNumbersKeptWithTheirUnits(const QString& text) {
  QString kept = text;
  for (int i = 1; i + 1 < kept.size(); ++i)
    if (kept[i] == ' ' && kept[i - 1].isDigit() && !kept[i + 1].isSpace())
      kept[i] = QChar::Nbsp;
  return kept;
}

}  // namespace Velkaron::QtHelpers
