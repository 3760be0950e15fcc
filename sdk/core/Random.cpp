#include "sdk/core/Random.h"

#include <pcg_random.hpp>

namespace Velkaron::Random {

struct Generator::Engine {
  pcg64 engine;
};

Generator::Generator(uint64_t seed) : m_engine(std::make_unique<Engine>()) { this->seed(seed); }

Generator::~Generator() = default;

void Generator::seed(uint64_t seed) { m_engine->engine.seed(seed); }

uint64_t Generator::next() { return m_engine->engine(); }

double Generator::getUniformReal(double low, double high) {
  if (!(high > low))
    return low;
  // 53 random bits give every double of [0, 1) with equal spacing, independent of the
  // standard library's distribution implementation.
  const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
  return low + unit * (high - low);
}

}  // namespace Velkaron::Random
