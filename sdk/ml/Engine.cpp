/*
 * Maps engine names to maker functions in one mutex-guarded registry and builds engines from model
 * bytes through them. The "torch" maker defers its work: its first call opens a separate module
 * and keeps the entry point for the life of the process. Listing names or asking for availability
 * therefore does not load libtorch.
 */
#include "sdk/ml/Engine.h"

#include "sdk/core/NearestName.h"
#include "sdk/lib/MemImage.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Velkaron::ML {

namespace {

using CreateTorchEngine = Engine* (*)(const ByteBuffer&);

/// Loads the module of the "torch" engine (libVelkaronMLTorch.so beside this library) once,
/// and with it libtorch.
CreateTorchEngine torchEngineMaker() {
  // A static initialiser that throws leaves the variable uninitialised, so a failed load is tried
  // again on the next call; a successful one runs once even when threads race.
  static CreateTorchEngine maker = [] () -> CreateTorchEngine {
    Dl_info info{};
    std::filesystem::path folder;
    // If the loader cannot tell which file holds this function, the folder stays empty and dlopen
    // gets a bare file name, which it looks for on its own search path.
    if (dladdr(reinterpret_cast<void*>(&torchEngineMaker), &info) != 0 && info.dli_fname)
      folder = std::filesystem::path(info.dli_fname).parent_path();
    const std::string path = (folder / "libVelkaronMLTorch.so").string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
      throw std::runtime_error(std::string("the torch engine cannot be loaded: ") + dlerror());
    auto create = reinterpret_cast<CreateTorchEngine>(dlsym(module, "velkaronCreateTorchEngine"));
    if (!create)
      throw std::runtime_error("the torch engine module " + path + " has no entry point");
    return create;
  }();
  return maker;
}

struct EngineRegistry {
  std::mutex mutex;
  std::map<std::string, Engine::Maker> makers;
  EngineRegistry() {
    makers["torch"] = [](const ByteBuffer& model) { return std::unique_ptr<Engine>(torchEngineMaker()(model)); };
    // Known so that a configuration naming it gets a clear answer; no runtime is built in.
    makers["onnx"] = nullptr;
  }
};

EngineRegistry& engines() {
  static EngineRegistry instance;
  return instance;
}

}  // namespace

Engine::~Engine() = default;

void Engine::registerEngine(const std::string& name, Maker maker) {
  EngineRegistry& r = engines();
  std::lock_guard lock(r.mutex);
  r.makers[name] = std::move(maker);
}

std::vector<std::string> Engine::knownNames() {
  EngineRegistry& r = engines();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, maker] : r.makers)
    names.push_back(name);
  return names;
}

bool Engine::isAvailable(const std::string& name) {
  EngineRegistry& r = engines();
  std::lock_guard lock(r.mutex);
  auto it = r.makers.find(name);
  return it != r.makers.end() && it->second != nullptr;
}

std::unique_ptr<Engine> Engine::create(const std::string& name, const ByteBuffer& model) {
  // The maker is copied out and called after the lock is released, so a slow model load holds up
  // no other registry user and a maker may use the registry itself.
  Maker maker;
  {
    EngineRegistry& r = engines();
    std::lock_guard lock(r.mutex);
    auto it = r.makers.find(name);
    if (it == r.makers.end()) {
      std::vector<std::string> known;
      for (const auto& entry : r.makers)
        known.push_back(entry.first);
      throw std::runtime_error("unknown ML engine \"" + name + "\"" + NearestName::didYouMean(name, known));
    }
    if (!it->second)
      throw std::runtime_error("ML engine \"" + name + "\" is not available in this build");
    maker = it->second;
  }
  return maker(model);
}

void Engine::loadTorch() { torchEngineMaker(); }

}  // namespace Velkaron::ML
