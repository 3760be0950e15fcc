#pragma once

#include "us/UsExport.h"

#include <cstdint>
#include <string>

namespace Velkaron::US {

/// The acoustic media of the tissue model. The numbers are stored in files (the acoustic
/// component of a label map) and index the media tables of the simulations: they never change.
enum class Medium : int32_t {
  UndefinedMedium = 0,
  Background = 1,
  Lung = 2,
  Fat = 3,
  Water = 4,
  CSF = 5,
  Kidney = 6,
  Blood = 7,
  Muscle = 8,
  GreyMatter = 9,
  WhiteMatter = 10,
  Liver = 11,
  SoftTissue = 12,
  Bone = 13,
  Skull = 14,
  Vessel = 15,
  BrainTumor = 16,
  Air = 17,
};

/// The number of media (0 to 17).
constexpr int kMediumCount = 18;

/// The default name of a medium ("Undefined Medium", "Background", ..., "Air"); a number
/// outside 0..17 gives "Undefined Medium".
VELKARON_US_EXPORT std::string defaultMediumName(Medium medium);

}  // namespace Velkaron::US
