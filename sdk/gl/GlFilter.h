#pragma once

#include "sdk/gl/GlExport.h"

namespace Velkaron {

class GlImage;

/// An image filter on the GPU: writes `output` (same width, height and slices as `input`, a
/// float image with outputChannels() channels) from `input`. 2D and 3D images alike. Filters
/// with a kernel take its half size (kernel size 2 h + 1). Needs a current GL context.
class VELKARON_GL_EXPORT GlFilter {
public:
  virtual ~GlFilter() = default;
  /// Throws std::runtime_error when the filter's program does not build or the output cannot
  /// be rendered to, std::invalid_argument when the sizes differ.
  virtual void apply(const GlImage& input, GlImage& output) = 0;
  /// Channels of the output for an input of `inputChannels` channels.
  virtual int outputChannels(int inputChannels) const { return inputChannels; }

  virtual void setHalfKernelSize(int halfSize) { m_halfKernelSize = halfSize < 0 ? 0 : (halfSize > 32 ? 32 : halfSize); }
  int halfKernelSize() const { return m_halfKernelSize; }
  int kernelSize() const { return 2 * m_halfKernelSize + 1; }

protected:
  int m_halfKernelSize = 1;
};

}  // namespace Velkaron
