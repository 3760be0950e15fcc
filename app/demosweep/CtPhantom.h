#pragma once

#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// A CT volume of the body under a demo sweep, to try the ultrasound-to-CT features on (probe
/// deformation, GL simulation, registration): 1 mm voxels reaching 20 mm beyond the sweep's
/// bounds, CT modality, named "CT phantom".
///
/// Stored as scanners store a CT: signed 16-bit Hounsfield units. Air (-1000) lies above the
/// skin, 4 mm above the top of the fan, so that the whole fan looks into tissue; under the skin
/// fat (-100) down to 5 mm, muscle (40) down to 12 mm, liver (60) beneath, and the two
/// contrast-enhanced vessels (250) whose cross-sections the demo sweep shows, where its frames
/// show them. Views show the tissues apart with a soft-tissue window (level 40, width 400).
std::unique_ptr<SharedImageSet> ctPhantomUnder(const UltrasoundSweep& sweep);

}  // namespace Velkaron::US
