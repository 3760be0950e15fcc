#pragma once

#include "sdk/gl/GlMask.h"
#include "sdk/lib/Mask.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron::US {

/// The mask of the pixels inside the fan of a frame geometry, for CPU code (maskValue) and
/// as the GL include "VelkaronUS/FanMask.glh" (GlMask contract).
///
/// The mask owns its geometry, always in CoordinateSystem::Image, whose image descriptor is
/// the image the mask applies to. Linear, sector, convex and circular fans are supported;
/// steered convex fans are not. The mask is immutable apart from configure(); maskValue may
/// run on several threads at once.
///
/// Uniforms of the include, each the prefix followed directly by the name: "FanOffset"
/// (vec2, mm), "FanTopDownSwitch" (int, +1 top-down, -1 otherwise), "ImageSize" (vec2,
/// pixels), "Spacing" (vec3, mm), "FanGeometry" (int: 0 linear, 1 sector, 2 convex,
/// 3 circular), "FanAngle" (float, radians: the linear steering angle, the sector and convex
/// half opening angle, 0 for a ring), "FanLength" (vec2: the linear width and depth, else
/// short and long radius) and "SectorBottomCurvature" (float, 0 but for sectors).
class VELKARON_US_EXPORT FanMask : public Mask, public GlMask {
public:
  /// Keeps a copy of `geometry` converted to image coordinates. Throws std::runtime_error
  /// when that conversion fails, when the descriptor is invalid or the kind unsupported.
  explicit FanMask(const FrameGeometry& geometry);
  /// Takes `geometry` (converted to image coordinates when it is not). Throws
  /// std::runtime_error for null, an invalid descriptor or an unsupported kind.
  explicit FanMask(std::unique_ptr<FrameGeometry> geometry);
  ~FanMask() override;

  /// Replaces the geometry by the one the block describes (sub-block "Geometry" when
  /// present, else the block itself) with the image descriptor of the block's own keys,
  /// converted to image coordinates. Null: nothing. Throws std::runtime_error, leaving the
  /// mask as it was, when the block describes no geometry or the conversion fails. Every kind
  /// is accepted here.
  void configure(const Properties* p) override;
  /// Writes the geometry's block and the image descriptor's keys into `p` itself; configure
  /// reads them back. Null: nothing.
  void configuration(Properties* p) const override;

  /// 1 when the centre of pixel (x, y) lies inside the fan, else 0; the slice and the
  /// value are not looked at.
  uint8_t maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
  bool requiresPixelValue() const override { return false; }
  /// Whether the image has the mask's size, spacing, metric flag and slices.
  bool isCompatible(const SharedImage* image) const override;
  const GlMask* glMask() const override { return this; }

  /// Sets the include's uniforms (see the class comment); uses no texture unit. A kind
  /// other than the four sets only the common uniforms and logs an error.
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

  /// The owned geometry, in image coordinates.
  const FrameGeometry& frameGeometry() const { return *m_geometry; }

private:
  std::unique_ptr<FrameGeometry> m_geometry;
};

}  // namespace Velkaron::US
