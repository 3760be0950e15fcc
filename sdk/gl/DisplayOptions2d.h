#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/lib/DataComponent.h"

#include <Eigen/Core>

namespace Velkaron {

class GlImage;

/// How a 2D view shows image values: window and level (in the image's own value range),
/// inversion, gamma, opacity, an optional colour map, and what becomes of pixels outside the
/// image's mask.
///
/// Renderers map a GL value v (normalised for integer types, see GlUtils) to
/// c = (v - l) / w + 0.5 with w, l the window and level normalised the same way, invert it
/// (1 - c) when asked, raise it to the power gamma, and look it up in the colour map when
/// there is one (at (c, 0.5) of the colour map image; the entry's alpha scales the opacity,
/// so a transparent entry leaves what lies below).
///
/// As a data component (id "DisplayOptions2d") it says how an image set wants to be shown;
/// its configuration holds window, level, invert, gamma, alpha and maskRenderingMode (the
/// colour map is a GL object of the session and is not stored).
class VELKARON_GL_EXPORT DisplayOptions2d : public DataComponent {
public:
  /// Which pixels outside the mask are drawn.
  enum MaskRenderingMode : int {
    HideMasked = 0,   ///< not drawn: what lies below shows
    ColorMasked = 1,  ///< drawn in maskRenderingColor()
  };

  /// Window 1 and level 0.5 (the range 0..1), no inversion, gamma 1, alpha 1, no colour map,
  /// masked pixels hidden, mask colour transparent black.
  DisplayOptions2d();
  DisplayOptions2d(const DisplayOptions2d&) = default;
  DisplayOptions2d& operator=(const DisplayOptions2d&) = default;
  ~DisplayOptions2d() override;

  std::string id() const override { return "DisplayOptions2d"; }
  std::unique_ptr<DataComponent> clone() const override;
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  double window() const { return m_window; }
  void setWindow(double window) { m_window = window; }
  double level() const { return m_level; }
  void setLevel(double level) { m_level = level; }
  bool invert() const { return m_invert; }
  void setInvert(bool invert) { m_invert = invert; }
  double gamma() const { return m_gamma; }
  void setGamma(double gamma) { m_gamma = gamma; }
  double alpha() const { return m_alpha; }
  void setAlpha(double alpha) { m_alpha = alpha; }
  /// A W x 1 colour image (not owned), or null.
  const GlImage* colormap() const { return m_colormap; }
  void setColormap(const GlImage* colormap) { m_colormap = colormap; }
  int maskRenderingMode() const { return m_maskRenderingMode; }
  void setMaskRenderingMode(int mode) { m_maskRenderingMode = mode; }
  const Eigen::Vector4d& maskRenderingColor() const { return m_maskRenderingColor; }
  void setMaskRenderingColor(const Eigen::Vector4d& color) { m_maskRenderingColor = color; }

private:
  double m_window = 1.0;
  double m_level = 0.5;
  bool m_invert = false;
  double m_gamma = 1.0;
  double m_alpha = 1.0;
  const GlImage* m_colormap = nullptr;
  int m_maskRenderingMode = HideMasked;
  Eigen::Vector4d m_maskRenderingColor = Eigen::Vector4d::Zero();
};

}  // namespace Velkaron
