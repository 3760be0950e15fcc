#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/TypedImage.h"

#include <memory>

namespace Velkaron {

/// A mask given pixel by pixel as an 8-bit image (0 = outside).
class VELKARON_LIB_EXPORT ExplicitMask : public Mask {
public:
  /// Throws std::invalid_argument for a null image or one with more than one channel.
  explicit ExplicitMask(std::unique_ptr<TypedImage<uint8_t>> image);

  const TypedImage<uint8_t>& image() const { return *m_image; }

  /// The stored value; 0 for pixels outside the mask image.
  uint8_t maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
  bool requiresPixelValue() const override { return false; }
  /// True when the image has the mask's size, slices, spacing and metric flag.
  bool isCompatible(const SharedImage* image) const override;

private:
  std::unique_ptr<TypedImage<uint8_t>> m_image;
};

}  // namespace Velkaron
