#include "sdk/lib/SharedImage.h"

#include "sdk/lib/Mask.h"

#include <stdexcept>

namespace Velkaron {

SharedImage::SharedImage(std::unique_ptr<MemImage> image) { setMem(std::move(image)); }

SharedImage::~SharedImage() = default;

void SharedImage::setMem(std::unique_ptr<MemImage> image) {
  if (!image)
    throw std::invalid_argument("SharedImage: no image");
  m_mem = std::move(image);
}

void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric) { m_mem->setSpacing(spacing, isMetric); }

std::unique_ptr<SharedImage> SharedImage::clone() const {
  auto copy = std::make_unique<SharedImage>(m_mem->clone());
  copy->m_matrix = m_matrix;
  copy->m_name = m_name;
  copy->m_mask = m_mask;
  return copy;
}

}  // namespace Velkaron
