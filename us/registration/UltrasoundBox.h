#pragma once

#include "sdk/reg/RegistrationReport.h"
#include "us/UsExport.h"

#include <optional>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// The box of what an ultrasound input shows, for the report of a registration that compares it
/// with a volume (RegistrationReport::setUltrasoundBox): a sweep's selected frames (their fans)
/// along the sweep's own axes, named across its frames, in depth and along its path; a 3D
/// ultrasound volume's image along its axes. None for a box that spans nothing along an axis (a
/// single frame, an empty set): it has no extent to hold a move against.
VELKARON_US_EXPORT std::optional<RegistrationReport::UltrasoundBox> ultrasoundBox(const SharedImageSet& ultrasound);

}  // namespace Velkaron::US
