/*
 * Answers mask lookups from an owned 8-bit image. The constructor rejects a null or multi-channel
 * image, so the other methods use it unchecked.
 */
#include "sdk/lib/ExplicitMask.h"

#include "sdk/lib/SharedImage.h"

#include <stdexcept>

namespace Velkaron {

ExplicitMask::ExplicitMask(std::unique_ptr<TypedImage<uint8_t>> image) : m_image(std::move(image)) {
  if (!m_image)
    throw std::invalid_argument("ExplicitMask: no mask image");
  if (m_image->channels() != 1)
    throw std::invalid_argument("ExplicitMask: the mask image must have one channel");
}

uint8_t ExplicitMask::maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const {
  // Must precede at(): in a mask 4 pixels wide, x = 3 is read while x = 4 gives 0.
  if (p.x() < 0 || p.y() < 0 || p.z() < 0 || p.x() >= m_image->width() || p.y() >= m_image->height() ||
      p.z() >= m_image->slices())
    return 0;
  return m_image->at(p.x(), p.y(), p.z());
}

bool ExplicitMask::isCompatible(const SharedImage* image) const {
  using C = ImageDescriptor::Comparison;
  return image && m_image->descriptor().isApprox(image->descriptor(), Flags(C::Size) | C::Slices | C::Spacing | C::Metric);
}

}  // namespace Velkaron
