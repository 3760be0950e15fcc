#include "sdk/core/QtHelpers.h"

#include <QObject>
#include <QSignalBlocker>

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <map>

namespace Velkaron::QtHelpers {

void setSilent(QObject* object, const std::function<void()>& change) {
  if (!object) {
    change();
    return;
  }
  const QSignalBlocker blocker(object);
  change();
}

namespace {

/// The wildcard pattern as QDir's name filters match it (without regard to case), compiled once
/// per thread: QDir compiles every filter again for each listing, which cost a folder import
/// more than reading its files (twenty image formats, each a regular expression).
const QRegularExpression& compiledWildcard(const std::string& pattern) {
  thread_local std::map<std::string, QRegularExpression> compiled;
  auto found = compiled.find(pattern);
  if (found == compiled.end())
    found = compiled.emplace(pattern, QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                                             QString::fromStdString(pattern)),
                                                         QRegularExpression::CaseInsensitiveOption)).first;
  return found->second;
}

bool nameMatchesAnyPattern(const QString& name, const std::vector<std::string>& patterns) {
  if (patterns.empty())
    return true;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return compiledWildcard(pattern).match(name).hasMatch(); });
}

}  // namespace

std::vector<std::string> filesInFolder(const std::string& folder, const std::vector<std::string>& patterns) {
  const QDir dir(QString::fromStdString(folder));
  const QStringList names = dir.entryList(QDir::Files, QDir::NoSort);
  std::vector<std::string> sortedNames;
  sortedNames.reserve(static_cast<size_t>(names.size()));
  for (const QString& name : names)
    if (nameMatchesAnyPattern(name, patterns))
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
