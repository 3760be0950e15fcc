#include "sdk/core/GlobalSettings.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesXml.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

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
  bool saveFailureReported = false;  ///< a failed save is reported once per process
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

/// The settings file's blocks, one per class: a block given twice (two files pasted together)
/// makes the file unreadable here, as a malformed one is, rather than in a later lookup.
Properties loadSettingsFile(const std::string& path) {
  Properties root = std::move(*PropertiesXml::loadFile(path));
  for (const auto& block : root.allSubProperties())
    root.subProperties(block->name());
  return root;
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
    s.root = loadSettingsFile(path);
  } catch (const std::exception& e) {
    s.keepBadFile = true;
    Log::warning(category, std::string("Settings could not be read, using defaults: ") + e.what());
  }
  return s.root;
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

/// Holds an exclusive advisory lock on the settings file's folder while this process reads,
/// changes and writes the file, so that two processes saving at once never both start from
/// the same old content. A folder that cannot be opened leaves the save unlocked: the write
/// that follows then fails or succeeds on its own.
class FolderLock {
public:
  explicit FolderLock(const std::filesystem::path& folder)
      : m_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (m_fd >= 0)
      while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (m_fd >= 0)
      ::close(m_fd);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

private:
  int m_fd;
};

bool sameParam(const Properties& a, const Properties& b, const std::string& name) {
  return a.hasParam(name) && b.hasParam(name) && a.paramText(name) == b.paramText(name) &&
         a.paramType(name) == b.paramType(name) && a.paramAttributes(name) == b.paramAttributes(name);
}

std::vector<Properties> subBlocksNamed(const Properties& block, const std::string& name) {
  std::vector<Properties> copies;
  for (const Properties* sub : block.subPropertiesAll(name))
    copies.push_back(*sub);
  return copies;
}

/// Applies to `target` what changed from `before` to `after` (one block as this process saw
/// it and as it wants it): changed or new entries are written, removed ones removed, and
/// entries this process did not touch keep whatever `target` holds, so that a value another
/// process saved meanwhile survives.
void applyChanges(Properties& target, const Properties& before, const Properties& after) {
  for (const std::string& name : after.paramNames())
    if (!sameParam(before, after, name)) {
      target.setParamText(name, *after.paramText(name), after.paramType(name));
      target.setParamAttributes(name, after.paramAttributes(name));
    }
  for (const std::string& name : before.paramNames())
    if (!after.hasParam(name))
      target.removeParam(name);
  for (const auto& [key, value] : after.attributes())
    if (before.attribute(key) != value)
      target.setAttribute(key, value);
  for (const auto& [key, value] : before.attributes())
    if (!after.attribute(key))
      target.removeAttribute(key);
  std::vector<std::string> subNames;
  for (const Properties* block : {&before, &after})
    for (const auto& sub : block->allSubProperties())
      if (std::find(subNames.begin(), subNames.end(), sub->name()) == subNames.end())
        subNames.push_back(sub->name());
  for (const std::string& name : subNames) {
    if (subBlocksNamed(before, name) == subBlocksNamed(after, name))
      continue;
    for (Properties* old : target.subPropertiesAll(name))
      target.removeSubProperties(old);
    for (const Properties* sub : after.subPropertiesAll(name))
      target.addSubProperties(std::make_unique<Properties>(*sub));
  }
}

/// Applies onto `root` the change of block `name` from `before` (nullopt: there was no such
/// block) to `after`.
void applyBlockChange(Properties& root, const std::string& name, const std::optional<Properties>& before,
                      const Properties& after) {
  Properties* target = root.subProperties(name);
  if (!target)
    target = root.addSubProperties(name);
  applyChanges(*target, before.value_or(Properties(name)), after);
}

/// The settings in the file now, read under the folder lock. An unreadable file is set aside
/// as "<file>.bad" and counts as holding what this process knows.
Properties readCurrentFile(State& s) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(s.path, ec))
    return Properties("GlobalSettings");
  try {
    Properties current = loadSettingsFile(s.path);
    s.keepBadFile = false;  // another process replaced the unreadable file meanwhile
    return current;
  } catch (const std::exception& e) {
    if (!s.keepBadFile)
      Log::warning(category, std::string("The settings file became unreadable and is replaced: ") + e.what());
    const std::string bad = s.path + ".bad";
    fs::rename(s.path, bad);
    Log::info(category, "The unreadable settings file was kept as '" + bad + "'");
    s.keepBadFile = false;
    return s.root;
  }
}

/// Saves one block's change: under the folder lock it re-reads the file, applies only what
/// this process changed and writes the result atomically when that differs from the file.
/// The cache then holds the file's content, with what other processes saved. Logs instead of
/// throwing, because settings are stored from destructors; a failed save (a read-only
/// configuration folder) keeps the change for this process and says so once.
void saveChange(State& s, const std::string& name, const std::optional<Properties>& before, const Properties& after) {
  namespace fs = std::filesystem;
  try {
    const fs::path path(s.path);
    if (path.has_parent_path())
      fs::create_directories(path.parent_path());
    FolderLock lock(path.parent_path());
    Properties current = readCurrentFile(s);
    Properties updated = current;
    applyBlockChange(updated, name, before, after);
    std::error_code ec;
    if (!(updated == current) || !fs::exists(path, ec))
      PropertiesXml::saveFile(updated, s.path);
    s.root = std::move(updated);
  } catch (const std::exception& e) {
    applyBlockChange(s.root, name, before, after);
    if (!s.saveFailureReported)
      Log::warning(category,
                   std::string("Settings could not be saved; changes are kept for this run only: ") + e.what());
    s.saveFailureReported = true;
  }
}

/// Sets block `name` of the cache to `after` and saves the change; does nothing when the
/// block holds exactly that already. Called with the lock held.
void changeBlock(State& s, const std::string& name, const Properties& after) {
  Properties& root = settings(s);
  std::optional<Properties> before;
  if (const Properties* existing = root.subProperties(name))
    before = *existing;
  if (before && *before == after)
    return;
  saveChange(s, name, before, after);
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
  std::optional<Properties> stored = block(name);
  if (!stored)
    return;
  try {
    target.configure(&*stored);
  } catch (const std::runtime_error& e) {
    Log::error(category, "Settings '" + name + "' not read: " + e.what());
  }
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
  Properties after = std::move(update);
  if (const Properties* existing = settings(s).subProperties(name)) {
    Properties merged = *existing;
    mergeBlock(merged, after);
    after = std::move(merged);
  }
  changeBlock(s, name, after);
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
  changeBlock(s, block.name(), block);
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
  s.saveFailureReported = false;
  s.root = Properties("GlobalSettings");
}

}  // namespace Velkaron
