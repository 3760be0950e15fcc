#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlFilter.h"

#include <memory>
#include <vector>

namespace Velkaron {

namespace GL {
class ImageProgram;
}

/// Convolution with the same 1D kernel along x, y and (for volumes) z, one pass per axis
/// ("VelkaronGL/SeparableConvolution.frag"); texels beyond the border repeat the edge. The
/// kernel has kernelSize() weights, centre in the middle, applied as given (no normalisation).
class VELKARON_GL_EXPORT GlSeparableConvolutionFilter : public GlFilter {
public:
  GlSeparableConvolutionFilter();
  ~GlSeparableConvolutionFilter() override;

  /// Weights of the kernel; its length sets the kernel size (odd lengths, up to 65; others
  /// are refused with std::invalid_argument).
  void setKernel(const std::vector<float>& weights);
  const std::vector<float>& kernel() const { return m_kernel; }

  void apply(const GlImage& input, GlImage& output) override;

protected:
  std::vector<float> m_kernel{0.0f, 1.0f, 0.0f};

private:
  void pass(const GlImage& from, GlImage& to, int axis);
  std::unique_ptr<GL::ImageProgram> m_program2d, m_program3d;
};

/// Gaussian smoothing: a separable kernel of half size h with standard deviation h / 2
/// (at least 0.5 pixel), normalised to sum 1.
class VELKARON_GL_EXPORT GlSmoothingFilter : public GlSeparableConvolutionFilter {
public:
  explicit GlSmoothingFilter(int halfKernelSize = 1);
  void setHalfKernelSize(int halfSize) override;
};

}  // namespace Velkaron
