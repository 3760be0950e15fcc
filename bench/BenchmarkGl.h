#pragma once
// The start the GL benchmarks share: a current OpenGL context and the plug-in's shaders.

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "us/plugin/Repository_VelkaronUS.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace Velkaron::US::Bench {

/// Serves the plug-in's shaders as the plug-in's start-up does, once per process.
inline void addPluginShaders() {
  static const std::unique_ptr<Repository_VelkaronUS> shaders = [] {
    auto repository = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(repository.get());
    return repository;
  }();
}

/// Makes a GL context current on this thread; without one the case is skipped with the reason.
inline bool makeGlContextCurrent(benchmark::State& state) {
  GL::ContextManager& manager = GL::ContextManager::get();
  if (manager.ensureLocalContext())
    return true;
  state.SkipWithError(("no OpenGL context: " + manager.errorMessage()).c_str());
  return false;
}

/// Both of the above: false when the case was skipped.
inline bool startGlWithPluginShaders(benchmark::State& state) {
  if (!makeGlContextCurrent(state))
    return false;
  addPluginShaders();
  return true;
}

}  // namespace Velkaron::US::Bench
