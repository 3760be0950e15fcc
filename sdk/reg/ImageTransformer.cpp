#include "sdk/reg/ImageTransformer.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

namespace {

/// Position of the source pixel (fractional) that sits under the target pixel's centre.
double sourcePosition(int target, int targetSize, int sourceSize) {
  return (target + 0.5) * sourceSize / targetSize - 0.5;
}

}  // namespace

std::unique_ptr<MemImage> ImageTransformer::secondOnFirstGrid() const {
  if (!m_first || !m_second)
    throw std::invalid_argument("ImageTransformer needs two images");
  const ImageDescriptor& d = m_first->descriptor();
  auto out = resample(*m_second->mem(), d.width(), d.height(), d.slices());
  out->setSpacing(d.spacing(), d.isMetric());
  return out;
}

std::unique_ptr<MemImage> ImageTransformer::resample(const MemImage& image, int width, int height, int slices) {
  const int channels = image.channels();
  auto out = MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, channels));
  float* target = static_cast<float*>(out->data());
  const int sw = image.width(), sh = image.height(), sd = image.slices();
  auto value = [&](int x, int y, int z, int c) {
    return image.valueAsDouble(std::clamp(x, 0, sw - 1), std::clamp(y, 0, sh - 1), std::clamp(z, 0, sd - 1), c);
  };
  for (int z = 0; z < slices; ++z) {
    const int sz = std::clamp(static_cast<int>(std::lround(sourcePosition(z, slices, sd))), 0, sd - 1);
    for (int y = 0; y < height; ++y) {
      const double fy = sourcePosition(y, height, sh);
      const int y0 = static_cast<int>(std::floor(fy));
      const double ty = fy - y0;
      for (int x = 0; x < width; ++x) {
        const double fx = sourcePosition(x, width, sw);
        const int x0 = static_cast<int>(std::floor(fx));
        const double tx = fx - x0;
        for (int c = 0; c < channels; ++c) {
          const double top = value(x0, y0, sz, c) * (1 - tx) + value(x0 + 1, y0, sz, c) * tx;
          const double bottom = value(x0, y0 + 1, sz, c) * (1 - tx) + value(x0 + 1, y0 + 1, sz, c) * tx;
          target[((static_cast<size_t>(z) * height + y) * width + x) * channels + c] =
              static_cast<float>(top * (1 - ty) + bottom * ty);
        }
      }
    }
  }
  return out;
}

}  // namespace Velkaron
