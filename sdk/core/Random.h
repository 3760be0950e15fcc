#pragma once

#include "sdk/core/CoreExport.h"

#include <cstdint>
#include <memory>

namespace Velkaron::Random {

/// A seeded source of random numbers over the PCG-64 engine (pcg-cpp's pcg64): the same seed
/// gives the same sequence on every platform, so results that draw random numbers are
/// repeatable.
class VELKARON_CORE_EXPORT Generator {
public:
  explicit Generator(uint64_t seed = 0);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  /// The next 64-bit number of the engine.
  uint64_t next();
  /// A number drawn uniformly from [low, high); low when high <= low.
  double getUniformReal(double low, double high);
  void seed(uint64_t seed);

private:
  struct Engine;
  std::unique_ptr<Engine> m_engine;
};

}  // namespace Velkaron::Random
