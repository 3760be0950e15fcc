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
/// Air (-1000, as in Hounsfield units, so that the skin segmentation finds the body) lies above
/// the skin, 4 mm above the top of the fan, so that the whole fan looks into tissue. Under the
/// skin the tissues carry unit-range intensities, the scale the GL simulation renders echoes
/// from: fat 0.25 down to 5 mm, muscle 0.45 down to 12 mm, liver 0.55 beneath, and the two
/// vessels whose cross-sections the demo sweep shows (0.85, contrast-enhanced) where its frames
/// show them. Views show the tissues apart with the window 0..1 (level 0.5, window 1).
std::unique_ptr<SharedImageSet> ctPhantomUnder(const UltrasoundSweep& sweep);

}  // namespace Velkaron::US
