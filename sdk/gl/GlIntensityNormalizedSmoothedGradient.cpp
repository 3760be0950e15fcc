/*
 * Chains two filters: a Gaussian smoothing into a temporary float image, then a gradient of that
 * image into the output. The gradient's scale comes from the intensity range of the unsmoothed
 * input, found on the CPU after a full download, so each apply() waits for a readback.
 */
#include "sdk/gl/GlIntensityNormalizedSmoothedGradient.h"

#include "sdk/gl/GlImage.h"
#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron {

GlIntensityNormalizedSmoothedGradient::GlIntensityNormalizedSmoothedGradient(GL::Framebuffer*) {
  setHalfKernelSize(5);
}

void GlIntensityNormalizedSmoothedGradient::setHalfKernelSize(int halfSize) {
  GlFilter::setHalfKernelSize(halfSize);
  // Passes on the value the base class stored rather than the argument, so both filters agree on
  // the size.
  m_smoothing.setHalfKernelSize(halfKernelSize());
}

void GlIntensityNormalizedSmoothedGradient::apply(const GlImage& input, GlImage& output) {
  // The range as the GPU sees the values (normalised for integer types).
  const std::unique_ptr<MemImage> values = input.download();
  // Starting inverted makes an image without finite values end with high below low, which selects
  // the range 1 below.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int z = 0; z < values->slices(); ++z)
    for (int y = 0; y < values->height(); ++y)
      for (int x = 0; x < values->width(); ++x) {
        const double v = values->valueAsDouble(x, y, z, 0);
        if (std::isfinite(v)) {
          low = std::min(low, v);
          high = std::max(high, v);
        }
      }
  // Integer textures reach the shaders normalised to their type's range.
  const double normalisation = input.type() == PixelType::UByte    ? 255.0
                               : input.type() == PixelType::UShort ? 65535.0
                               : input.type() == PixelType::Short  ? 32767.0
                                                                    : 1.0;
  // For 8-bit values from 50 to 150 this gives 100 / 255 = 0.392, hence a gradient scale of 2.55.
  // The fallback avoids dividing by zero.
  const double range = high > low ? (high - low) / normalisation : 1.0;
  GlImage smoothed(PixelType::Float, input.width(), input.height(), input.slices(), 1);
  m_smoothing.apply(input, smoothed);
  m_gradient.setScale(static_cast<float>(1.0 / range));
  m_gradient.apply(smoothed, output);
}

}  // namespace Velkaron
