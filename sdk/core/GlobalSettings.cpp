#include "sdk/core/GlobalSettings.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesXml.h"

#include <cxxabi.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace Velkaron {

namespace {

constexpr const char* category = "GlobalSettings";

/// The settings as read from one file. `path` tells which file the cache belongs to, so a
/// changed override or environment variable reads the new file.
struct State {
  std::mutex mutex;
  std::string overridePath;
  bool loaded = false;
  std::string path;
  bool keepBadFile = false;  ///< the file on disk could not be read: set it aside before saving
  Properties root{"GlobalSettings"};
};

State& state() {
  // Never destroyed: settings objects stored from destructors of other statics still find it.
  static State* instance = new State;
  return *instance;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string homeFolder() {
  std::string home = environment("HOME");
  if (!home.empty())
    return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return ".";
}

std::string resolvePath(const State& s) {
  if (!s.overridePath.empty())
    return s.overridePath;
  if (std::string file = environment("VELKARON_SETTINGS_FILE"); !file.empty())
    return file;
  std::string config = environment("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/')  // relative values are invalid for XDG and ignored
    config = homeFolder() + "/.config";
  return config + "/Velkaron/settings.xml";
}

/// Makes `s.root` hold the current file's settings; called with the lock held.
Properties& settings(State& s) {
  const std::string path = resolvePath(s);
  if (s.loaded && s.path == path)
    return s.root;
  s.loaded = true;
  s.path = path;
  s.keepBadFile = false;
  s.root = Properties("GlobalSettings");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return s.root;
  try {
    s.root = std::move(*PropertiesXml::loadFile(path));
  } catch (const std::exception& e) {
    s.keepBadFile = true;
    Log::warning(category, std::string("Settings could not be read, using defaults: ") + e.what());
  }
  return s.root;
}

/// Writes the cache to its file; called with the lock held. Logs instead of throwing, because
/// settings are stored from destructors.
void save(State& s) {
  namespace fs = std::filesystem;
  try {
    fs::path path(s.path);
    if (path.has_parent_path())
      fs::create_directories(path.parent_path());
    if (s.keepBadFile) {
      const std::string bad = s.path + ".bad";
      fs::rename(path, bad);
      Log::info(category, "The unreadable settings file was kept as '" + bad + "'");
      s.keepBadFile = false;
    }
    PropertiesXml::saveFile(s.root, s.path);
  } catch (const std::exception& e) {
    Log::error(category, std::string("Settings could not be saved: ") + e.what());
  }
}

void replaceBlock(Properties& root, const Properties& block) {
  std::vector<Properties*> existing = root.subPropertiesAll(block.name());
  if (existing.empty()) {
    root.addSubProperties(std::make_unique<Properties>(block));
    return;
  }
  *existing.front() = block;  // keeps the block's place in the file
  for (size_t i = 1; i < existing.size(); ++i)
    root.removeSubProperties(existing[i]);
}

/// Writes the entries of `update` into `target`, keeping entries `update` does not have
/// (settings a newer version of a class added, for instance).
void mergeBlock(Properties& target, const Properties& update) {
  for (const std::string& name : update.paramNames()) {
    target.setParamText(name, *update.paramText(name), update.paramType(name));
    for (auto& [key, value] : update.paramAttributes(name))
      target.setParamAttribute(name, key, value);
  }
  for (const auto& [key, value] : update.attributes())
    target.setAttribute(key, value);
  for (const auto& sub : update.allSubProperties())
    for (Properties* old : target.subPropertiesAll(sub->name()))
      target.removeSubProperties(old);
  for (const auto& sub : update.allSubProperties())
    target.addSubProperties(std::make_unique<Properties>(*sub));
}

}  // namespace

std::string GlobalSettings::demangledName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void GlobalSettings::load(const std::string& name, Configurable& target) {
  // Configure outside the lock: change signals may run code that reads settings.
  if (std::optional<Properties> stored = block(name))
    target.configure(&*stored);
}

void GlobalSettings::store(const std::string& name, const Configurable& source) {
  Properties update(name);
  try {
    source.configuration(&update);
  } catch (const std::exception& e) {
    Log::error(category, "Settings '" + name + "' not stored: " + e.what());
    return;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  Properties& root = settings(s);
  if (Properties* existing = root.subProperties(name))
    mergeBlock(*existing, update);
  else
    root.addSubProperties(std::make_unique<Properties>(std::move(update)));
  save(s);
}

std::optional<Properties> GlobalSettings::block(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const Properties* found = settings(s).subProperties(name))
    return *found;
  return std::nullopt;
}

void GlobalSettings::setBlock(const Properties& block) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  replaceBlock(settings(s), block);
  save(s);
}

std::string GlobalSettings::filePath() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return resolvePath(s);
}

void GlobalSettings::setFilePath(std::string path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.overridePath = std::move(path);
  s.loaded = false;
  s.keepBadFile = false;
  s.root = Properties("GlobalSettings");
}

}  // namespace Velkaron
