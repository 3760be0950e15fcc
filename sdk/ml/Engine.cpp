#include "sdk/ml/Engine.h"

#include "sdk/lib/MemImage.h"
#include "sdk/ml/TorchEngine.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Velkaron::ML {

namespace {

struct EngineRegistry {
  std::mutex mutex;
  std::map<std::string, Engine::Maker> makers;
  EngineRegistry() {
    makers["torch"] = [](const ByteBuffer& model) { return std::make_unique<TorchEngine>(model); };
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
  Maker maker;
  {
    EngineRegistry& r = engines();
    std::lock_guard lock(r.mutex);
    auto it = r.makers.find(name);
    if (it == r.makers.end())
      throw std::runtime_error("unknown ML engine \"" + name + "\"");
    if (!it->second)
      throw std::runtime_error("ML engine \"" + name + "\" is not available in this build");
    maker = it->second;
  }
  return maker(model);
}

}  // namespace Velkaron::ML
