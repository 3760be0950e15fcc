/*
 * Loads the OpenCV module on the first call of operations() and returns the same table of function
 * pointers from then on, with a mutex guarding the load.
 */
#include "sdk/lib/OpenCvOperations.h"

#include "sdk/core/ModuleLoader.h"

#include <mutex>
#include <stdexcept>

namespace Velkaron::OpenCv {

namespace {

const Operations* load() {
  // The address of operations() tells the loader which library to look beside.
  const auto entry = reinterpret_cast<ModuleEntry>(
      ModuleLoader::entryBeside(reinterpret_cast<const void*>(&operations), "libVelkaronOpenCV.so", "velkaronOpenCvOperations"));
  const Operations* loaded = entry();
  if (!loaded)
    throw std::runtime_error("the module libVelkaronOpenCV.so gave no operations");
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
