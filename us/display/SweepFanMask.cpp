/*
 * Chooses the fan mask for a sweep's frames and caches the last one made.
 */
#include "us/display/SweepFanMask.h"

#include "us/geometry/FanMask.h"
#include "us/sweep/UltrasoundSweep.h"

#include <exception>

namespace Velkaron::US {

SweepFanMask::SweepFanMask() = default;

SweepFanMask::~SweepFanMask() = default;

std::shared_ptr<const Mask> SweepFanMask::forSweep(const UltrasoundSweep& sweep) {
  if (sweep.mask(-1) || !sweep.get(-1))
    return nullptr;
  try {
    if (!m_fanMask || m_fanMask->frameGeometry() != sweep.frameGeometry())
      m_fanMask = std::make_shared<const FanMask>(sweep.frameGeometry());
  } catch (const std::exception&) {
    m_fanMask.reset();  // a fan no mask describes
  }
  // The fit is tested on each call against the current frame; a mask that does not fit stays
  // cached.
  return m_fanMask && m_fanMask->isCompatible(sweep.get(-1)) ? m_fanMask : nullptr;
}

}  // namespace Velkaron::US
