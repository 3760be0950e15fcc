/*
 * Looks up the display name of a medium in a fixed table.
 */
#include "us/simulation/Medium.h"

#include <array>

namespace Velkaron::US {

std::string defaultMediumName(Medium medium) {
  // The strings must stay in enum order, because the enum number is the index: Liver, 11, picks
  // the twelfth entry.
  static const std::array<const char*, kMediumCount> names = {
    "Undefined Medium", "Background", "Lung",   "Fat",         "Water", "CSF",   "Kidney",
    "Blood",            "Muscle",     "Grey Matter", "White Matter", "Liver", "Soft Tissue", "Bone",
    "Skull",            "Vessel",     "Brain Tumor", "Air"};
  const int index = static_cast<int>(medium);
  return index >= 0 && index < kMediumCount ? names[static_cast<size_t>(index)] : names[0];
}

}  // namespace Velkaron::US
