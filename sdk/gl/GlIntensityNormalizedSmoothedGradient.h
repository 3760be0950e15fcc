#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlFilter.h"
#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"

namespace Velkaron {

namespace GL {
class Framebuffer;
}

/// The gradient of the image smoothed with a Gaussian of half size halfKernelSize(), divided
/// by the image's intensity range (max − min of channel 0; 1 when the image is constant), so
/// gradients of CT, MR and ultrasound volumes compare: output (gx, gy, gz, |g|) per pixel step.
class VELKARON_GL_EXPORT GlIntensityNormalizedSmoothedGradient : public GlFilter {
public:
  /// `framebuffer`: not used (the filters render through their own); kept for callers that
  /// share one.
  explicit GlIntensityNormalizedSmoothedGradient(GL::Framebuffer* framebuffer = nullptr);
  void apply(const GlImage& input, GlImage& output) override;
  int outputChannels(int) const override { return 4; }
  void setHalfKernelSize(int halfSize) override;

private:
  GlSmoothingFilter m_smoothing;
  GlGradient m_gradient;
};

}  // namespace Velkaron
