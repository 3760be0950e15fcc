/*
 * Looks up a medium's default speckle in three parallel tables that share one index, so their
 * entries must stay in the same order.
 */
#include "us/simulation/SimulationParameters.h"

#include <array>

namespace Velkaron::US {

namespace {
/// Media 2 (Lung) to 16 (Brain Tumor).
constexpr int kFirstSpeckleMedium = 2;
constexpr std::array<float, 15> kM0 = {0.5f, 0.5f, 0.0f, 0.05f, 0.49f, 0.0f, 0.53f, 0.3f,
                                       0.5f, 0.49f, 0.53f, 0.78f, 0.78f, 0.9f, 0.8f};
constexpr std::array<float, 15> kM1 = {0.5f, 0.5f, 0.0f, 0.01f, 0.2f, 0.0f, 0.51f, 0.2f,
                                       0.35f, 0.4f, 0.5f, 0.56f, 0.56f, 0.65f, 0.5f};
constexpr std::array<float, 15> kS0 = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                       0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.24f, 0.0f};
}  // namespace

SimulationParameters::SimulationParameters(Medium medium) {
  // Medium 15, for example, gives index 13 and so 0.9, 0.65 and 0.24. Outside the tables the
  // member initialisers' zeros remain.
  const int index = static_cast<int>(medium) - kFirstSpeckleMedium;
  if (index < 0 || index >= static_cast<int>(kM0.size()))
    return;
  m0 = kM0[static_cast<size_t>(index)];
  m1 = kM1[static_cast<size_t>(index)];
  s0 = kS0[static_cast<size_t>(index)];
}

}  // namespace Velkaron::US
