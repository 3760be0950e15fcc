#include "sdk/lib/FrameMaskRestorer.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Velkaron {

FrameMaskRestorer::FrameMaskRestorer(SharedImageSet& set) : m_set(set) {
  for (int i = 0; i < set.size(); ++i)
    m_masks.push_back(set.get(i)->sharedMask());
}

FrameMaskRestorer::~FrameMaskRestorer() {
  // Frames added meanwhile keep what they have; frames removed meanwhile are not brought back.
  const int n = std::min<int>(m_set.size(), static_cast<int>(m_masks.size()));
  for (int i = 0; i < n; ++i)
    m_set.get(i)->setMask(m_masks[static_cast<size_t>(i)]);
}

}  // namespace Velkaron
