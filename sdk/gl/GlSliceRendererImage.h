#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlSliceRenderer.h"

#include <memory>

namespace Velkaron {
class Deformation;
class DisplayOptions2d;
class Mask;
class SharedImage;
class SharedImageSet;
namespace GL {
class Program;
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
/// The image is placed by its set's pose of the focus frame (SharedImageSet::matrix(-1));
/// with setIgnoreMatrix(true) the world is the image's own coordinates (millimetres, origin
/// at the image centre), for callers that place it themselves through the view's camera.
/// A volume whose focus frame carries a volume deformation (dimension 3, not the identity)
/// shows at every point what its image holds at Deformation::displacePoint of that point,
/// through the deformation's include "deform".
///
/// A focus image with a mask (or a set given setMask) shows only its pixels whose mask value
/// is not 0: the others are not written (DisplayOptions2d::HideMasked), so what lies below
/// shows, or drawn in the options' mask colour (ColorMasked).
///
/// Rendering needs a current GL context (construction does not). The program is built on
/// the first render; a failure is
/// logged and the render draws nothing (and tries again next time).
class VELKARON_GL_EXPORT GlSliceRendererImage : public GlSliceRenderer {
public:
  enum InterpolationMode : int {
    Nearest = 0,
    Linear = 1,
  };

  /// `restoreState`: the program, bindings, blending and depth state are put back after
  /// every render (false leaves them to the caller's own guard).
  explicit GlSliceRendererImage(bool restoreState = true);
  ~GlSliceRendererImage() override;

  std::string name() const override { return "Image"; }
  /// Image sets with at least one image.
  bool accepts(const Data* data) const override;
  /// Draws `data` when it is an image set (see render below); other data draw nothing.
  void render(const GL::ViewState& view, const Slice& slice, Data& data, const DisplayOptions2d& options,
              bool blend) override;

  void setIgnoreMatrix(bool ignore) { m_ignoreMatrix = ignore; }
  bool ignoreMatrix() const { return m_ignoreMatrix; }

  void setInterpolationMode(int mode);
  int interpolationMode() const { return m_interpolationMode; }

  /// The mask drawn in place of the focus image's own; null (the default) draws the image's
  /// own mask, if it has one. The mask must fit the focus image.
  void setMask(std::shared_ptr<const Mask> mask) { m_mask = std::move(mask); }

  /// Draws `images`' focus image on `slice` as `view` sees it. `blend`: blended over what is
  /// drawn with the options' alpha; otherwise written as it is. An image set without images
  /// draws nothing.
  void render(const GL::ViewState& view, const Slice& slice, const SharedImageSet& images,
              const DisplayOptions2d& options, bool blend);

private:
  /// The deformation a volume is drawn through: its focus frame's, when it is a non-identity
  /// volume deformation; null otherwise.
  static std::shared_ptr<Deformation> volumeDeformation(const SharedImageSet& images, bool volume);
  std::shared_ptr<GL::Program> programFor(bool volume, Deformation* deformation, const SharedImage* image,
                                         const Mask* mask);
  /// The mask `image` is drawn with (setMask, else its own), when it has a GL form; else null.
  const Mask* drawnMask(const SharedImage& image) const;

  bool m_restoreState;
  bool m_ignoreMatrix = false;
  int m_interpolationMode = Linear;
  std::shared_ptr<const Mask> m_mask;
  std::unique_ptr<GL::ProgramCache> m_program;
  std::unique_ptr<GL::Sampler> m_sampler;
  std::unique_ptr<GL::VertexBuffer> m_vertices;
};

}  // namespace Velkaron
