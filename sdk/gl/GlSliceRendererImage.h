#pragma once

#include <memory>

namespace Velkaron {
class DisplayOptions2d;
class SharedImageSet;
class Slice;
namespace GL {
class ProgramCache;
class Sampler;
class VertexBuffer;
class ViewState;
}  // namespace GL

/// Draws the focus image of an image set (a 2D image or a volume) on any slice, into the
/// current framebuffer: every pixel of the slice rectangle shows the image's value at that
/// pixel's world position, mapped by the display options. Pixels whose position lies
/// outside the image are not written (a 2D image counts as a slab one slice thick).
///
/// Values: a GL value v (normalised for integer types, see GlUtils) is drawn as
/// c = (v - l) / w + 0.5 with w, l the window and level normalised the same way; with window
/// = the type's full range and level = half of it, c = v, so rendering into a target of the
/// image's own pixel type reproduces the stored values.
///
/// Needs a current GL context. The program is built on the first render; a failure is
/// logged and the render draws nothing (and tries again next time).
class GlSliceRendererImage {
public:
  enum InterpolationMode : int {
    Nearest = 0,
    Linear = 1,
  };

  /// `restoreState`: the program, bindings, blending and depth state are put back after
  /// every render (false leaves them to the caller's own guard).
  explicit GlSliceRendererImage(bool restoreState = true);
  ~GlSliceRendererImage();
  GlSliceRendererImage(const GlSliceRendererImage&) = delete;
  GlSliceRendererImage& operator=(const GlSliceRendererImage&) = delete;

  void setInterpolationMode(int mode);
  int interpolationMode() const { return m_interpolationMode; }

  /// Draws `images`' focus image on `slice` as `view` sees it. `blend`: blended over what is
  /// drawn with the options' alpha; otherwise written as it is. An image set without images
  /// draws nothing.
  void render(const GL::ViewState& view, const Slice& slice, const SharedImageSet& images,
              const DisplayOptions2d& options, bool blend);

private:
  bool m_restoreState;
  int m_interpolationMode = Linear;
  std::unique_ptr<GL::ProgramCache> m_program;
  std::unique_ptr<GL::Sampler> m_sampler;
  std::unique_ptr<GL::VertexBuffer> m_vertices;
};

}  // namespace Velkaron
