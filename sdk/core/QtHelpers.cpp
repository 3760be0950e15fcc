#include "sdk/core/QtHelpers.h"

#include <QObject>
#include <QSignalBlocker>

#include <QDir>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace Velkaron::QtHelpers {

void setSilent(QObject* object, const std::function<void()>& change) {
  if (!object) {
    change();
    return;
  }
  const QSignalBlocker blocker(object);
  change();
}

std::vector<std::string> filesInFolder(const std::string& folder, const std::vector<std::string>& patterns) {
  QStringList nameFilters;
  for (const std::string& pattern : patterns)
    nameFilters << QString::fromStdString(pattern);
  // Without QDir::CaseSensitive the name filters ignore case.
  const QDir dir(QString::fromStdString(folder));
  const QStringList names = dir.entryList(nameFilters, QDir::Files, QDir::NoSort);
  std::vector<std::string> sortedNames;
  sortedNames.reserve(static_cast<size_t>(names.size()));
  for (const QString& name : names)
    sortedNames.push_back(name.toStdString());
  std::sort(sortedNames.begin(), sortedNames.end());
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> paths;
  paths.reserve(sortedNames.size());
  for (const std::string& name : sortedNames)
    paths.push_back(prefix + name);
  return paths;
}

}  // namespace Velkaron::QtHelpers
