#pragma once

#include "us/UsExport.h"

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Whether a sweep and a volume look like an abdominal (liver) fusion: a convex or sector
/// sweep, a CT or MR volume, and a volume of at least 250 x 200 x 160 mm (inclusive). The
/// sweep's geometry is asked first, so a sweep with neither frames nor a geometry throws its
/// std::runtime_error.
VELKARON_US_EXPORT bool isAbdominalFusion(const UltrasoundSweep& sweep, const SharedImageSet& volume);

}  // namespace Velkaron::US
