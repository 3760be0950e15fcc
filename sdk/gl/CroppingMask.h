#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlMask.h"
#include "sdk/lib/Mask.h"

#include <Eigen/Core>

namespace Velkaron {

/// The mask of an image of known dimensions with a border cut off on each side: pixel p is
/// inside when lower <= p < dimensions - upper on every axis, per axis in pixels. Used to
/// leave out the rows next to the probe (reverberation, the gel layer) while a sweep is
/// compounded. Borders are set before the mask is given to images (masks are shared and
/// read-only once in use).
///
/// GL include "VelkaronGL/CroppingMask.glh" (GlMask contract); uniforms, each the prefix
/// followed directly by the name: "CropLower" and "CropUpper" (vec3, the first and one past
/// the last inside pixel per axis).
class VELKARON_GL_EXPORT CroppingMask : public Mask, public GlMask {
public:
  /// Dimensions of the images the mask applies to (width, height, slices); no border.
  CroppingMask(int width, int height, int slices = 1);
  ~CroppingMask() override;

  /// Pixels cut off at the low end (from index 0) and at the high end of every axis;
  /// negative entries count as 0.
  void setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
  const Eigen::Vector3i& lowerBorder() const { return m_lower; }
  const Eigen::Vector3i& upperBorder() const { return m_upper; }
  const Eigen::Vector3i& dimensions() const { return m_dimensions; }

  uint8_t maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
  bool requiresPixelValue() const override { return false; }
  /// Whether the image has the mask's dimensions.
  bool isCompatible(const SharedImage* image) const override;
  const GlMask* glMask() const override { return this; }
  /// Sets the uniforms of the class comment; uses no texture unit.
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  Eigen::Vector3i m_dimensions;
  Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
  Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
};

}  // namespace Velkaron
