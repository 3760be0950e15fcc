#pragma once

#include "sdk/lib/LibExport.h"

#include <memory>
#include <vector>

namespace Velkaron {

class Mask;
class SharedImageSet;

/// Remembers the mask of every frame of an image set and gives each frame its mask back when
/// it goes, however the scope ends (a return, an exception). For code that lends a set's
/// frames a mask for one operation.
class VELKARON_LIB_EXPORT FrameMaskRestorer {
public:
  explicit FrameMaskRestorer(SharedImageSet& set);
  ~FrameMaskRestorer();
  FrameMaskRestorer(const FrameMaskRestorer&) = delete;
  FrameMaskRestorer& operator=(const FrameMaskRestorer&) = delete;

private:
  SharedImageSet& m_set;
  std::vector<std::shared_ptr<const Mask>> m_masks;
};

}  // namespace Velkaron
