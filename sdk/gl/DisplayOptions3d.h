#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/lib/DataComponent.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class GlImage;

/// How a 3D view shows image values: window and level (in the image's own value range, as in
/// DisplayOptions2d), inversion, an overall opacity, the transfer function that turns a
/// windowed value c in 0..1 into a colour and opacity, and what becomes of pixels outside the
/// image's mask.
///
/// The transfer function is a list of control points (position in 0..1, RGBA), linearly
/// interpolated and held constant beyond the first and last point; the default is a grey ramp
/// whose opacity rises with the value. Renderers read it from its standard texture, a
/// 256 x 1 RGBA float image sampled at (c, 0.5).
///
/// As a data component (id "DisplayOptions3d") its configuration holds window, level,
/// invert, alpha, maskingMode and the control points ("transferFunction": position, r, g, b, a
/// per point, flattened); the texture is a GL object of the session and is not stored.
class VELKARON_GL_EXPORT DisplayOptions3d : public DataComponent {
public:
  /// What becomes of pixels outside the image's mask.
  enum MaskingMode : int {
    NoMasking = 0,    ///< the mask is not applied
    HideMasked = 1,   ///< not drawn
    ColorMasked = 2,  ///< drawn in maskingColor()
  };
  struct ControlPoint {
    double position;
    Eigen::Vector4d rgba;
    bool operator==(const ControlPoint& other) const { return position == other.position && rgba == other.rgba; }
  };

  DisplayOptions3d();
  DisplayOptions3d(const DisplayOptions3d& other);
  DisplayOptions3d& operator=(const DisplayOptions3d& other);
  ~DisplayOptions3d() override;

  std::string id() const override { return "DisplayOptions3d"; }
  std::unique_ptr<DataComponent> clone() const override;
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  double window() const { return m_window; }
  void setWindow(double window) { m_window = window; }
  double level() const { return m_level; }
  void setLevel(double level) { m_level = level; }
  bool invert() const { return m_invert; }
  void setInvert(bool invert) { m_invert = invert; }
  double alpha() const { return m_alpha; }
  void setAlpha(double alpha) { m_alpha = alpha; }
  int maskingMode() const { return m_maskingMode; }
  void setMaskingMode(int mode) { m_maskingMode = mode; }
  const Eigen::Vector4d& maskingColor() const { return m_maskingColor; }
  void setMaskingColor(const Eigen::Vector4d& color) { m_maskingColor = color; }

  const std::vector<ControlPoint>& transferFunction() const { return m_transferFunction; }
  /// Points sorted by position; an empty list restores the default ramp. The texture follows
  /// at its next ensureStandardTexture().
  void setTransferFunction(std::vector<ControlPoint> points);
  /// The transfer function at c (clamped to 0..1).
  Eigen::Vector4d transferFunctionAt(double c) const;

  /// Makes (or refreshes) the standard texture; needs a current GL context.
  void ensureStandardTexture();
  /// The texture of the last ensureStandardTexture(), or null.
  const GlImage* standardTexture() const { return m_texture.get(); }

  static constexpr int standardTextureWidth = 256;

private:
  double m_window = 1.0;
  double m_level = 0.5;
  bool m_invert = false;
  double m_alpha = 1.0;
  int m_maskingMode = HideMasked;
  Eigen::Vector4d m_maskingColor = Eigen::Vector4d::Zero();
  std::vector<ControlPoint> m_transferFunction;
  std::shared_ptr<GlImage> m_texture;
  bool m_textureStale = true;
};

}  // namespace Velkaron
