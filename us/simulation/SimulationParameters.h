#pragma once

#include "us/UsExport.h"
#include "us/simulation/Medium.h"

namespace Velkaron::US {

/// The speckle parameters of one tissue for the simulations: `m0`, `m1` and `s0` (stored by the
/// hybrid simulation as "Speckle_m0", "Speckle_m1", "Speckle_s0").
struct VELKARON_US_EXPORT SimulationParameters {
  float m0 = 0.0f;
  float m1 = 0.0f;
  float s0 = 0.0f;

  SimulationParameters() = default;
  /// The default speckle of a medium; media without speckle defaults (0, 1, 17 and numbers
  /// outside 0..17) give zeros.
  explicit SimulationParameters(Medium medium);
  SimulationParameters(float m0Value, float m1Value, float s0Value) : m0(m0Value), m1(m1Value), s0(s0Value) {}

  bool operator==(const SimulationParameters& other) const {
    return m0 == other.m0 && m1 == other.m1 && s0 == other.s0;
  }
  bool operator!=(const SimulationParameters& other) const { return !(*this == other); }
};

}  // namespace Velkaron::US
