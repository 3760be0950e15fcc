#include "us/simulation/AcousticTissueParameters.h"

#include <array>

namespace Velkaron::US {

namespace {

struct MediumDefaults {
  float speedOfSound;  ///< m/s
  float density;       ///< g/cm³
  float attenuation;   ///< dB/(MHz cm)
};

/// Media 1 to 17; medium 0 has no acoustic properties.
constexpr std::array<MediumDefaults, kMediumCount - 1> kDefaults = {{
  {1540.0f, 0.97402596f, 0.2f},  // Background
  {1300.0f, 1.1f, 0.64f},        // Lung
  {1470.0f, 0.9f, 0.48f},        // Fat
  {1492.0f, 0.993f, 0.02f},      // Water
  {1515.0f, 1.0033003f, 0.002f}, // CSF
  {1540.0f, 0.6883117f, 0.2f},   // Kidney
  {1492.0f, 1.06f, 0.02f},       // Blood
  {1568.0f, 1.06f, 1.09f},       // Muscle
  {1590.0f, 1.04f, 0.54f},       // Grey Matter
  {1530.0f, 1.04f, 0.54f},       // White Matter
  {1540.0f, 1.06f, 0.2f},        // Liver
  {1540.0f, 1.0584415f, 0.54f},  // Soft Tissue
  {3600.0f, 1.7f, 7.8f},         // Bone
  {3600.0f, 1.7f, 7.8f},         // Skull
  {1540.0f, 1.06f, 0.5f},        // Vessel
  {1540.0f, 1.0653595f, 0.7f},   // Brain Tumor
  {345.0f, 0.0012f, 1.64f},      // Air
}};

}  // namespace

AcousticTissueParameters::AcousticTissueParameters(Medium m) : medium(m), name(defaultMediumName(m)) {
  const int index = static_cast<int>(m);
  if (index < 1 || index >= kMediumCount)
    return;
  const MediumDefaults& defaults = kDefaults[static_cast<size_t>(index - 1)];
  speedOfSound = defaults.speedOfSound;
  attenuation = defaults.attenuation;
  // × 100 turns m/s into cm/s, so that g/cm³ gives g/(cm² s); single precision, in this order.
  const float product = defaults.density * defaults.speedOfSound;
  impedance = product * 100.0f;
}

AcousticTissueParameters::AcousticTissueParameters(Medium m, std::string n, float speed, float z, float alpha)
  : medium(m), name(std::move(n)), speedOfSound(speed), impedance(z), attenuation(alpha) {}

bool AcousticTissueParameters::operator==(const AcousticTissueParameters& other) const {
  return medium == other.medium && name == other.name && speedOfSound == other.speedOfSound &&
         impedance == other.impedance && attenuation == other.attenuation;
}

}  // namespace Velkaron::US
