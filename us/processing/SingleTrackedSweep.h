#pragma once

#include "us/UsExport.h"

namespace Velkaron {
class DataList;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// The sweep of a selection that is exactly one 2D ultrasound image set, an UltrasoundSweep
/// with at least one tracking sequence; null for any other selection. The test of the
/// algorithms that work on one tracked sweep's frames in the world.
VELKARON_US_EXPORT UltrasoundSweep* singleTrackedSweep(const DataList& data);

}  // namespace Velkaron::US
