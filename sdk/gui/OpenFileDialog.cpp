#include "sdk/gui/OpenFileDialog.h"

#include "sdk/gui/Dialogs.h"

#include <QFileInfo>
#include <QSettings>

namespace Velkaron::QtHelpers {

QString getOpenFilename(QWidget* parent, const QString& identifier, const QString& caption, const QString& filter,
                        const QString& directory) {
  const QString folderKey = identifier + "/lastFolder";
  QSettings settings;
  const QString start = directory.isEmpty() ? settings.value(folderKey).toString() : directory;
  const QString file = Dialogs::getOpenFileName(parent, caption, start, filter);
  if (!file.isEmpty())
    settings.setValue(folderKey, QFileInfo(file).absolutePath());
  return file;
}

}  // namespace Velkaron::QtHelpers
