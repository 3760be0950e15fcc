/*
 * Decides which path a model configuration is read from. resolve() keeps names that already lead
 * somewhere and puts the rest below modelsDirectory(), which prefers the stored setting and falls
 * back to a folder derived from the library's own location.
 */
#include "sdk/ml/ModelSettings.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/ResourceRepository.h"

#include <dlfcn.h>

#include <filesystem>

namespace Velkaron::ML {

// dladdr finds the library that contains this very function: a library at /a/lib/x.so gives
// /a/models. If the lookup fails, the result is relative to the working directory.
std::string ModelSettings::defaultModelsDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModelSettings::defaultModelsDirectory), &info) == 0 || !info.dli_fname)
    return "models";
  std::filesystem::path library = std::filesystem::weakly_canonical(info.dli_fname);
  return (library.parent_path().parent_path() / "models").string();
}

std::string ModelSettings::modelsDirectory() {
  if (auto block = GlobalSettings::block(blockName)) {
    std::string directory = block->param<std::string>(directoryKey);
    if (!directory.empty())
      return directory;
  }
  return defaultModelsDirectory();
}

void ModelSettings::setModelsDirectory(const std::string& directory) {
  Properties block = GlobalSettings::block(blockName).value_or(Properties(blockName));
  block.setName(blockName);
  block.setParam(directoryKey, directory);
  block.setParamAttribute(directoryKey, "label", "Models directory");
  GlobalSettings::setBlock(block);
}

std::string ModelSettings::resolve(const std::string& name) {
  if (name.empty())
    return name;
  const std::filesystem::path path(name);
  std::error_code ec;
  // With ec, a path that cannot be checked counts as not existing instead of throwing.
  if (path.is_absolute() || std::filesystem::exists(path, ec) || Resource::contains(name))
    return name;
  return (std::filesystem::path(modelsDirectory()) / path).string();
}

}  // namespace Velkaron::ML
