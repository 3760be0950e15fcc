#include "sdk/core/ModuleLoader.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

namespace Velkaron::ModuleLoader {

std::string folderOf(const void* anchor) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || !info.dli_fname)
    return {};
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

void* entryBeside(const void* anchor, const std::string& fileName, const char* entryName) {
  const std::string path = (std::filesystem::path(folderOf(anchor)) / fileName).string();
  // Never unloaded: the libraries behind a module (OpenCV, Qt Charts) keep thread pools,
  // allocators and registrations that do not survive an unload.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error("cannot load the module " + path + ": " + dlerror());
  void* entry = dlsym(handle, entryName);
  if (!entry)
    throw std::runtime_error("the module " + path + " has no entry " + entryName);
  return entry;
}

void* libraryFunction(const char* soname, const char* name) {
  // Opening a library that is already open only counts it once more; it is never closed.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error(std::string("cannot load the library ") + soname + ": " + dlerror());
  void* function = dlsym(handle, name);
  if (!function)
    throw std::runtime_error(std::string("the library ") + soname + " has no function " + name);
  return function;
}

}  // namespace Velkaron::ModuleLoader
