/*
 * Builds an icon by scaling one resource image into square bounds, so a 64x32 image gives 16x8 at
 * size 16.
 */
#include "sdk/gui/MultiSizeIcon.h"

#include <QPixmap>

namespace Velkaron::QtHelpers {

QIcon generateMultiSizeIcon(const QString& name) {
  const QPixmap source(name.startsWith(":/") ? name : ":/" + name);
  QIcon icon;
  if (source.isNull())
    return icon;
  for (const int size : {16, 24, 32, 48})
    icon.addPixmap(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  return icon;
}

}  // namespace Velkaron::QtHelpers
