#pragma once

#include "sdk/gl/GlExport.h"

#include <memory>

namespace Velkaron {

class GlImage;
namespace GL {
class Framebuffer;
class Program;
}  // namespace GL

/// Blurs a 2D GL image with a square box kernel (two separable passes), the smoothing step of
/// unsharp masking: a caller sharpens by adding back the difference between an image and
/// its blurred copy.
///
/// Needs a current GL context. The program is built on first use; when that fails the error
/// is logged, nothing is written, and the next call tries again.
class VELKARON_GL_EXPORT GlSharpenFilter {
public:
  /// `framebuffer`: the one to draw with (not owned); null makes one of its own.
  explicit GlSharpenFilter(GL::Framebuffer* framebuffer = nullptr);
  virtual ~GlSharpenFilter();
  GlSharpenFilter(const GlSharpenFilter&) = delete;
  GlSharpenFilter& operator=(const GlSharpenFilter&) = delete;

  /// A box of `size` x `size` pixels (an even size counts as the next odd one, below 1 as
  /// 1) whose mean is scaled by `gain` (1: a plain mean).
  virtual void setKernel(int size, double gain);
  int kernelSize() const { return 2 * m_radius + 1; }
  double gain() const { return m_gain; }

  /// Writes the blurred `input` into `output` (same width and height, a colour-renderable
  /// format); every channel is blurred alike. False, with nothing written, when the sizes
  /// differ or the program cannot be built.
  bool computeBlurred(const GlImage& input, GlImage& output);

private:
  bool ensureProgram();

  GL::Framebuffer* m_framebuffer;
  std::unique_ptr<GL::Framebuffer> m_ownFramebuffer;
  std::unique_ptr<GL::Program> m_program;
  std::unique_ptr<GlImage> m_intermediate;
  int m_radius = 0;
  double m_gain = 1.0;
};

}  // namespace Velkaron
