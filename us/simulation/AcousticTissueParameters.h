#pragma once

#include "us/UsExport.h"
#include "us/simulation/Medium.h"

#include <string>

namespace Velkaron::US {

/// The acoustic properties of one tissue: its medium, display name, speed of sound (m/s),
/// acoustic impedance (g/(cm² s)) and attenuation coefficient (dB/(MHz cm)).
struct VELKARON_US_EXPORT AcousticTissueParameters {
  Medium medium = Medium::UndefinedMedium;
  std::string name;
  float speedOfSound = 0.0f;
  float impedance = 0.0f;
  float attenuation = 0.0f;

  /// Medium 0, an empty name and zeros.
  AcousticTissueParameters() = default;
  /// The default tissue of a medium: its default name, speed and attenuation from the media
  /// table, and the impedance as (density × speed) × 100 in single precision. A number outside
  /// 1..17 keeps that number as medium, with the name "Undefined Medium" and zeros.
  explicit AcousticTissueParameters(Medium medium);
  /// Exactly the given values; the impedance is not derived from the speed.
  AcousticTissueParameters(Medium medium, std::string name, float speedOfSound, float impedance, float attenuation);

  /// All five fields equal (floats by ordinary float equality, names byte for byte).
  bool operator==(const AcousticTissueParameters& other) const;
  bool operator!=(const AcousticTissueParameters& other) const { return !(*this == other); }
};

}  // namespace Velkaron::US
