/*
 * Measures an ultrasound input as an oriented box with named axes, taking a sweep's own bounding
 * box or a volume's matrix and extent.
 */
#include "us/registration/UltrasoundBox.h"

#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

std::optional<RegistrationReport::UltrasoundBox> ultrasoundBox(const SharedImageSet& ultrasound) {
  RegistrationReport::UltrasoundBox box;
  // The sweep is asked for first, because it is a SharedImageSet too and would otherwise be
  // measured as a plain volume.
  if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&ultrasound)) {
    sweep->localBoundingBox(true, true, box.toWorld, box.extent);
    // Frames without a fan to bound count with their whole image.
    if (!(box.extent.x() > 0.0 && box.extent.y() > 0.0))
      sweep->localBoundingBox(true, false, box.toWorld, box.extent);
    box.axes = {"across its frames", "in depth", "along its path"};
    box.name = "the sweep";
  } else if (ultrasound.size() > 0) {
    box.toWorld = ultrasound.matrix(-1);
    box.extent = ultrasound.descriptor(-1).extent();
    box.axes = {"along its x axis", "along its y axis", "along its z axis"};
    box.name = "the ultrasound volume";
  }
  // One flat axis is enough for no box, for example 40 x 60 x 0 mm.
  if (!(box.extent.minCoeff() > 0.0))
    return std::nullopt;
  return box;
}

}  // namespace Velkaron::US
