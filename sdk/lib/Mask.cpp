/*
 * Turns a mask rule into an explicit 8-bit image by asking maskValue once for each pixel. Both
 * checks come first, so a rule is evaluated only on an image that has pixels in memory and that
 * the mask accepts.
 */
#include "sdk/lib/Mask.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

Mask::~Mask() = default;

bool Mask::isCompatible(const SharedImage*) const { return true; }

std::unique_ptr<TypedImage<uint8_t>> Mask::createExplicitMask(const SharedImage& image) const {
  const MemImage* mem = image.mem();
  if (!mem)
    throw std::invalid_argument("Mask::createExplicitMask: the image has no pixels in memory");
  if (!isCompatible(&image))
    throw std::invalid_argument("Mask::createExplicitMask: the mask does not fit the image");
  ImageDescriptor d = mem->descriptor();
  d.setPixelType(PixelType::UByte);
  d.setChannels(1);
  auto out = std::make_unique<TypedImage<uint8_t>>(d);
  const bool needValues = requiresPixelValue();
  const int channels = std::min(mem->channels(), 4);
  // dst simply advances by one per pixel. That matches the z, y, x loop order because the output
  // has a single channel: pixel (x, y, z) lies at (z * height + y) * width + x.
  uint8_t* dst = out->pointer();
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        Eigen::Vector4f value = Eigen::Vector4f::Zero();
        if (needValues)
          for (int c = 0; c < channels; ++c)
            value[c] = static_cast<float>(mem->valueAsDouble(x, y, z, c));
        *dst++ = maskValue(Eigen::Vector3i(x, y, z), value);
      }
  return out;
}

}  // namespace Velkaron
