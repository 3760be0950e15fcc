/*
 * Resamples one image to another's pixel grid. secondOnFirstGrid() takes only size and spacing
 * from the first image and leaves the pixel work to resample(), which maps each target centre back
 * into the source and interpolates there.
 */
#include "sdk/reg/ImageTransformer.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/VolumeSampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

namespace {

/// Position of the source pixel (fractional) that sits under the target pixel's centre.
double sourcePosition(int target, int targetSize, int sourceSize) {
  // Adding 0.5 first makes the arithmetic floating point. For 2 source pixels under 4 targets,
  // targets 0 and 3 give -0.25 and 1.25, outside the source centres, where the clamp border
  // repeats the edge.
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
  // Within a slice bilinear, edges repeated; the slices are the nearest ones.
  const VolumeSampler sampler(image.width(), image.height(), image.slices(), VolumeSampler::Border::clamp());
  for (int z = 0; z < slices; ++z) {
    // Rounded to a whole slice so that neighbouring slices are not blended: from 4 slices to 2,
    // positions 0.5 and 2.5 become 1 and 3.
    const double sz = std::lround(sourcePosition(z, slices, image.slices()));
    for (int y = 0; y < height; ++y) {
      const double sy = sourcePosition(y, height, image.height());
      for (int x = 0; x < width; ++x) {
        VolumeSampler::Cell<double> cell;
        sampler.cell(sourcePosition(x, width, image.width()), sy, sz, cell);
        for (int c = 0; c < channels; ++c)
          target[((static_cast<size_t>(z) * height + y) * width + x) * channels + c] = static_cast<float>(
              VolumeSampler::interpolate(cell, [&](int px, int py, int pz) { return image.valueAsDouble(px, py, pz, c); }));
      }
    }
  }
  return out;
}

}  // namespace Velkaron
