#include "sdk/gui/QtWidgetHelpers.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLayout>
#include <QSpinBox>

namespace Velkaron::QtHelpers {

void makeExpandable(QGroupBox* group) {
  if (!group || group->isCheckable())
    return;
  group->setCheckable(true);
  group->setChecked(true);
  QObject::connect(group, &QGroupBox::toggled, group, [group](bool expanded) {
    for (QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->setVisible(expanded);
  });
}

void setSilent(QCheckBox* box, bool checked) {
  const QSignalBlocker blocker(box);
  box->setChecked(checked);
}

void setSilent(QSpinBox* box, int value) {
  const QSignalBlocker blocker(box);
  box->setValue(value);
}

void setSilent(QDoubleSpinBox* box, double value) {
  const QSignalBlocker blocker(box);
  box->setValue(value);
}

}  // namespace Velkaron::QtHelpers
