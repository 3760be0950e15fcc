/*
 * Copies an application's old QSettings values into a block of the global settings and keeps a
 * version number per settings name in a block of its own. The migration walks the schema, turns
 * each stored value into text according to the parameter's type tag, gathers the results in a copy
 * of the target block and writes that back before the version. It does not consult the recorded
 * version itself, so a repeated call copies the values again.
 */
#include "sdk/core/SettingsMigration.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <mutex>

namespace Velkaron {

namespace {

constexpr const char* category = "SettingsMigration";
constexpr const char* versionBlock = "SettingsMigration";

std::mutex& migrationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Rewrites the whole version block with one entry changed, so the versions of other names survive.
// The caller holds the migration mutex; otherwise two migrations could each write back a block
// lacking the other's entry.
void recordVersion(const std::string& name, int version) {
  Properties versions = GlobalSettings::block(versionBlock).value_or(Properties(versionBlock));
  versions.setParam(name, version);
  GlobalSettings::setBlock(versions);
}

/// The Properties text of a Qt value for a parameter of the given type tag, or nullopt when it
/// does not convert. INI files hold every value as text, so the text is parsed, never guessed.
std::optional<std::string> convert(const QVariant& value, const std::string& type) {
  // A lone string becomes a list of one element here, so this branch always yields a text.
  if (type == "stringlist") {
    std::vector<std::string> list;
    for (const QString& s : value.toStringList())
      list.push_back(s.toStdString());
    return PropertyValue<std::vector<std::string>>::toText(list);
  }
  std::string text;
  // For example, a, b arrives as two elements and is joined to "a, b" again.
  if (value.userType() == QMetaType::QStringList)  // INI reads unquoted "a, b" as a list
    text = value.toStringList().join(", ").toStdString();
  else if (value.canConvert<QString>())
    text = value.toString().toStdString();
  else
    return std::nullopt;

  if (type == "bool") {
    auto b = Detail::parseBool(QString::fromStdString(text).trimmed().toLower().toStdString());
    return b ? std::optional<std::string>(PropertyValue<bool>::toText(*b)) : std::nullopt;
  }
  if (type == "int") {
    auto v = NumberText::parseInteger(text);
    return v ? std::optional<std::string>(NumberText::format(*v)) : std::nullopt;
  }
  if (type == "uint") {
    auto v = NumberText::parseUnsigned(text);
    return v ? std::optional<std::string>(NumberText::format(*v)) : std::nullopt;
  }
  if (type == "double" || type == "float") {
    auto v = NumberText::parseDouble(text);
    return v ? std::optional<std::string>(NumberText::format(*v)) : std::nullopt;
  }
  // Any other tag, the empty one included, takes the text unchanged.
  return text;
}

}  // namespace

int SettingsMigration::version(const std::string& name) {
  std::optional<Properties> versions = GlobalSettings::block(versionBlock);
  return versions ? versions->param<int>(name, 0) : 0;
}

QVariant SettingsMigration::qtValue(const std::string& key) {
  const QSettings qt;
  return qt.value(QString::fromStdString(key));
}

bool SettingsMigration::migrateQt(const std::string& qtGroup, const std::string& name, const Properties& schema) {
  std::lock_guard lock(migrationMutex());
  const QSettings qt;  // read only: nothing set, so Qt writes nothing back
  // Starting from the existing block keeps parameters that QSettings lacks; those it has are
  // overwritten.
  Properties target = GlobalSettings::block(name).value_or(Properties(name));
  int carried = 0;
  for (const std::string& param : schema.paramNames()) {
    const std::string key = qtGroup + "/" + param;
    const QString qtKey = QString::fromStdString(key);
    if (!qt.contains(qtKey))
      continue;
    const std::string type = schema.paramType(param);
    const QVariant value = qt.value(qtKey);
    std::optional<std::string> text = convert(value, type);
    if (!text) {
      Log::warning(category, "Setting '" + key + "' not carried over: '" + value.toString().toStdString() +
                               "' is not a valid " + (type.empty() ? std::string("value") : type));
      // A value that fails to convert leaves the target's parameter as it was, and the remaining
      // ones still get their turn.
      continue;
    }
    target.setParamText(param, std::move(*text), type);
    ++carried;
  }
  if (carried > 0) {
    GlobalSettings::setBlock(target);
    Log::info(category, "Carried " + std::to_string(carried) + " setting(s) of '" + qtGroup + "' over to '" + name + "'");
  }
  // Recorded even when nothing was carried, so a name without old values also counts as migrated.
  recordVersion(name, 1);
  return carried > 0;
}

}  // namespace Velkaron
