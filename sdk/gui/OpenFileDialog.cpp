/*
 * Runs a file dialog that opens in the folder last used under the caller's identifier, reading it
 * from the settings before the dialog and writing it back after a choice.
 */
#include "sdk/gui/OpenFileDialog.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/gui/Dialogs.h"

#include <QFileInfo>

namespace Velkaron::QtHelpers {

namespace {
constexpr const char* kLastFolder = "lastFolder";
}  // namespace

QString getOpenFilename(QWidget* parent, const QString& identifier, const QString& caption, const QString& filter,
                        const QString& directory) {
  // Kept in the global settings, which are written all or nothing through the output gate's writer.
  const std::string blockName = identifier.toStdString();
  Properties remembered = GlobalSettings::block(blockName).value_or(Properties(blockName));
  const QString start =
    directory.isEmpty() ? QString::fromStdString(remembered.param<std::string>(kLastFolder)) : directory;
  const QString file = Dialogs::getOpenFileName(parent, caption, start, filter);
  // A cancelled dialog leaves the remembered folder as it was. A choice is remembered even when
  // the caller gave `directory`: /data/run/a.txt stores /data/run.
  if (!file.isEmpty()) {
    remembered.setParam<std::string>(kLastFolder, QFileInfo(file).absolutePath().toStdString());
    GlobalSettings::setBlock(remembered);
  }
  return file;
}

}  // namespace Velkaron::QtHelpers
