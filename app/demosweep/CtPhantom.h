#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// A CT volume of the body under a demo sweep, to try the ultrasound-to-CT features on (probe
/// deformation, GL simulation, registration): 1 mm voxels reaching 20 mm beyond the sweep's
/// bounds, CT modality, named "CT phantom".
///
/// Stored as scanners store a CT: signed 16-bit Hounsfield units, with a few HU of seeded
/// noise. Air (-1000) lies above the skin, 4 mm above the top of the fan, so that the whole fan
/// looks into tissue. Under the skin: fat (-100) and muscle (40) over the liver (60), their
/// boundaries tilted and curved; a rib (bone, 700) crossing the sweep at 35 degrees; three
/// contrast-filled vessels (250) running obliquely through the liver, none parallel to the
/// sweep or to another; and a cyst (water, 0). Anatomy at several angles fixes every degree of
/// freedom of a sweep placed on it, as real anatomy does. Views show the tissues apart with a
/// soft-tissue window (level 40, width 400).
std::unique_ptr<SharedImageSet> ctPhantomUnder(const UltrasoundSweep& sweep);

/// Where the phantom's vessels cross frame `frame` of `sweep` (image millimetres, z 0): the
/// centres of the round or oval cross-sections a user marks, for the vessels the frame's fan
/// shows.
std::vector<Eigen::Vector3d> ctPhantomVesselCentres(const UltrasoundSweep& sweep, int frame);

/// Replaces the frames of `sweep` by the GL simulation of `ct` at their poses (default settings,
/// values outside the fan 0), as a scanner would have recorded the phantom; throws
/// std::runtime_error when the simulation fails.
void simulateFramesFrom(const SharedImageSet& ct, UltrasoundSweep& sweep);

}  // namespace Velkaron::US
