#pragma once

#include "sdk/gl/GlExport.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Velkaron {

class GlImage;

namespace GL {
class ImageProgram;
}

/// Converts between a prescan image (one column per scan line, one row per depth sample) of
/// a curved or flat-topped fan and the Cartesian fan image, on the GPU, in either direction.
///
/// The fan. Its scan lines leave the apex at angles theta in [-a/2, a/2] (a the opening angle)
/// from the fan's axis, which points down the rows of the fan image. Column edges 0..W of the
/// prescan image span the angles from -a/2 to a/2 evenly. A scan line starts
/// - curved: on the arc of `radius` around the apex;
/// - flat: on the straight top that lies radius * cos(a/2) below the apex, so that its corners
///   are `radius` from the apex (the line starts radius * cos(a/2) / cos(theta) out);
/// and its first sample lies `offset` mm further out; the prescan's rows then follow its y
/// spacing. Positions are image millimetres of the fan image (origin at its centre, y down).
///
/// The apex. Unless set, it is centred across the fan image and placed so that the deepest
/// sample of the central scan line lies on the image's bottom edge:
/// (0, fanExtent.y / 2 - prescanExtent.y - centralStart - offset), with centralStart the
/// radius (curved) or radius * cos(a/2) (flat).
///
/// Forward (prescan in, fan out): every fan pixel whose centre a scan line covers (beam and
/// sample coordinates within the prescan's edges, bounds included) takes the prescan value
/// there, interpolated bilinearly (mode 1) or from the nearest pixel (mode 0, for label maps);
/// every other pixel 0. Inverse (fan in, prescan out): every prescan pixel takes the fan
/// image's value at its position, 0 where that lies outside the fan image.
///
/// Needs a current GL context; the program is built on the first compute().
class VELKARON_GL_EXPORT GlPolarToCartesian {
public:
  GlPolarToCartesian();
  ~GlPolarToCartesian();
  GlPolarToCartesian(const GlPolarToCartesian&) = delete;
  GlPolarToCartesian& operator=(const GlPolarToCartesian&) = delete;

  /// Full opening angle in degrees, radius and offset in millimetres.
  void setParam(float openingAngle, float radius, float offset);
  /// The apex in fan-image millimetres; none: placed as the class comment says.
  void setApex(std::optional<Eigen::Vector2d> apex) { m_apex = apex; }
  const std::optional<Eigen::Vector2d>& apex() const { return m_apex; }
  /// Reads the input image upside down (its last row as the first).
  void setFlipYInput(bool flip) { m_flipYInput = flip; }
  void setFlat(bool flat) { m_flat = flat; }
  void setInverse(bool inverse) { m_inverse = inverse; }
  /// 0 nearest pixel, 1 bilinear (the default).
  void setInterpolationMode(int mode) { m_interpolationMode = mode; }

  float openingAngle() const { return m_openingAngle; }
  float radius() const { return m_radius; }
  float offset() const { return m_offset; }
  bool isFlat() const { return m_flat; }
  bool isInverse() const { return m_inverse; }
  int interpolationMode() const { return m_interpolationMode; }

  /// Fills `out` from `in` (both 2D, one slice); the spacings of both images give the
  /// millimetres. Throws std::runtime_error without a context or when GL fails.
  void compute(const GlImage& in, GlImage& out);

private:
  std::unique_ptr<GL::ImageProgram> m_program;
  float m_openingAngle = 0.0f;
  float m_radius = 0.0f;
  float m_offset = 0.0f;
  std::optional<Eigen::Vector2d> m_apex;
  bool m_flipYInput = false;
  bool m_flat = false;
  bool m_inverse = false;
  int m_interpolationMode = 1;
};

}  // namespace Velkaron
