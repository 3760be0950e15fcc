#pragma once

#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class Mask;
}

namespace Velkaron::US {

class FanMask;
class UltrasoundSweep;

/// What the views draw of a sweep without a mask of its own: the fan of its frame geometry, so
/// that a sweep shows only where it has data (and a volume fused with it shows untouched
/// beside the fan). The fan mask is kept and made again when the geometry changes; one object
/// serves one renderer.
class VELKARON_US_EXPORT SweepFanMask {
public:
  SweepFanMask();
  ~SweepFanMask();

  /// The fan mask to draw `sweep` with; null for a sweep with a mask of its own, without
  /// frames, with a fan no mask describes (steered) or frames the fan does not fit (prescan
  /// frames): then the frames are drawn as they are.
  std::shared_ptr<const Mask> forSweep(const UltrasoundSweep& sweep);

private:
  std::shared_ptr<const FanMask> m_fanMask;
};

}  // namespace Velkaron::US
