#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/GlExport.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron {

class Data;
class DisplayOptions2d;
namespace GL {
class ViewState;
}

/// Draws one kind of data on a slice of a slice view (GlSlice). RendererFactory picks the
/// renderer of each data; renderers are Configurable so that a view's settings dialog can
/// show their parameters.
///
/// render draws into the current framebuffer with the view's camera; `blend` asks to blend
/// over what is already drawn (with the display options' alpha) instead of overwriting it.
/// Renderers need a current GL context in render only.
class VELKARON_GL_EXPORT GlSliceRenderer : public Configurable {
public:
  GlSliceRenderer() = default;
  ~GlSliceRenderer() override;

  /// A name for menus and logs.
  virtual std::string name() const = 0;
  /// Whether this renderer draws `data` (null: false).
  virtual bool accepts(const Data* data) const = 0;
  virtual void render(const GL::ViewState& view, const Slice& slice, Data& data, const DisplayOptions2d& options,
                      bool blend) = 0;
  /// The pose a slice view on `plane` starts with for `data`: the plane's rotation
  /// (Slice::planePose) through the centre of the data's world bounds (the origin for data
  /// without bounds).
  virtual Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane) const;
  /// The width and height (mm) a slice view needs to show `data` on `slice`: the extents of
  /// the data's world bounds along the world axes closest to the slice's x and y axes
  /// (100 x 100 for data without bounds).
  virtual Eigen::Vector2d extent(const Slice& slice, const Data& data) const;
};

}  // namespace Velkaron
