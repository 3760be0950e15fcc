#include "sdk/gui/QtWidgetHelpers.h"

#include <QGroupBox>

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

}  // namespace Velkaron::QtHelpers
