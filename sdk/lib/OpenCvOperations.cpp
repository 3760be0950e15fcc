#include "sdk/lib/OpenCvOperations.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Velkaron::OpenCv {

namespace {

constexpr const char* kModuleName = "libVelkaronOpenCV.so";
constexpr const char* kEntryName = "velkaronOpenCvOperations";

/// The module sits beside this library, wherever the build or the installation put both.
std::string modulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&operations), &info) == 0 || !info.dli_fname)
    return kModuleName;
  return (std::filesystem::path(info.dli_fname).parent_path() / kModuleName).string();
}

const Operations* load() {
  const std::string path = modulePath();
  // Loaded once for the rest of the process: OpenCV keeps thread pools and allocators that
  // do not survive an unload.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error("cannot load the image-processing module " + path + ": " + dlerror());
  auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle, kEntryName));
  const Operations* loaded = entry ? entry() : nullptr;
  if (!loaded)
    throw std::runtime_error("the image-processing module " + path + " has no entry " + kEntryName);
  return loaded;
}

}  // namespace

const Operations& operations() {
  static std::mutex mutex;
  static const Operations* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (!loaded)
    loaded = load();
  return *loaded;
}

}  // namespace Velkaron::OpenCv
