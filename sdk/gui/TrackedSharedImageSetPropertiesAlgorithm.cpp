/*
 * Holds the image sets that the tracking panel edits, and decides whether given data suits it.
 */
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"

#include "sdk/lib/TrackedSharedImageSet.h"

#include <algorithm>

namespace Velkaron {

TrackedSharedImageSetPropertiesAlgorithm::TrackedSharedImageSetPropertiesAlgorithm(
  std::vector<TrackedSharedImageSet*> images)
  : m_images(std::move(images)) {
  // Lets users of images() follow each pointer without a null test.
  m_images.erase(std::remove(m_images.begin(), m_images.end(), nullptr), m_images.end());
}

TrackedSharedImageSetPropertiesAlgorithm::~TrackedSharedImageSetPropertiesAlgorithm() = default;

bool TrackedSharedImageSetPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  const auto images = data.getAll<TrackedSharedImageSet>();
  // Differing counts mean other data is mixed in: two image sets among three items are refused.
  if (images.empty() || images.size() != data.size())
    return false;
  // A null `out` only asks whether the data fits; nothing is created.
  if (out)
    *out = new TrackedSharedImageSetPropertiesAlgorithm(images);
  return true;
}

TrackedSharedImageSet* TrackedSharedImageSetPropertiesAlgorithm::image() const {
  return m_images.empty() ? nullptr : m_images.front();
}

void TrackedSharedImageSetPropertiesAlgorithm::compute() {
  setStatus(m_images.empty() ? IncompleteInput : Success);
}

}  // namespace Velkaron
