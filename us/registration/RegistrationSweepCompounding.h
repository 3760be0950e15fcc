#pragma once

#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// The compounding spacing (mm) for a registration of target spacing `targetSpacing` (mm,
/// already scaled by the sweep-spacing percentage) on frames whose larger pixel spacing is
/// `pixelSpacing`: the target itself while it is finer than two pixels, else two pixels or the
/// mean of target and pixel, whichever is finer, so the volume keeps the detail the frames have.
VELKARON_US_EXPORT double registrationCompoundingSpacing(double targetSpacing, double pixelSpacing);

/// Compounds a sweep into a 3D ultrasound volume for registering it to a CT or MR volume, at
/// the spacing registrationCompoundingSpacing gives for `targetVolumeSpacing` (mm) x
/// `relativeSweepSpacingPercent` / 100. The volume is named after the sweep.
///
/// On a linear sweep without frame masks the 2.5 mm next to the probe are left out (log
/// "Cropping top of ultrasound images"): the rows from row 0 when the sweep's property
/// "topDown" is true, the last rows when it is false, and, without the property, the side
/// the frame geometry's depth direction puts the probe on. The frames get their own masks
/// back afterwards, also when the compounding fails.
///
/// Nothing (null) when the compounding fails or raises; its own log says why. Needs a
/// current GL context (the compounding makes the thread's own when none is).
VELKARON_US_EXPORT std::unique_ptr<SharedImageSet> compoundSweep(UltrasoundSweep& sweep, double targetVolumeSpacing = 1.0,
                                                                 int relativeSweepSpacingPercent = 100);

}  // namespace Velkaron::US
