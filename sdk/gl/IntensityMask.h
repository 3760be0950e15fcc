#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlMask.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/Mask.h"

namespace Velkaron {

/// The mask of the pixels that do not hold one particular value: a pixel whose first channel
/// equals the masked value is outside (0), every other pixel inside (1). A NaN masked value
/// masks out NaN pixels. Algorithms that write a fill value where they have no data (scan
/// conversion outside the fan) describe those pixels this way.
///
/// GL include "VelkaronGL/IntensityMask.glh" (GlMask contract). Integer pixel types reach
/// shaders normalised (docs/sdk.md), so the include scales the value back by the type's factor
/// and rounds it before comparing; values outside the type's range clamp to it, as storing them
/// in an image of that type would. Uniforms, each the prefix followed directly by the name:
/// "MaskedValue" (float), "MaskedIsNan" (bool), "Normalization" (float, 1 for float types),
/// "IntegerValues" (bool), "ValueRange" (vec2, the type's smallest and largest value).
class VELKARON_GL_EXPORT IntensityMask : public Mask, public GlMask {
public:
  /// `pixelType` is the type of the images the mask applies to; `maskedValue` the value that
  /// counts as outside (NaN: NaN pixels).
  IntensityMask(PixelType pixelType, double maskedValue);
  ~IntensityMask() override;

  PixelType pixelType() const { return m_pixelType; }
  double maskedValue() const { return m_maskedValue; }

  uint8_t maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
  bool requiresPixelValue() const override { return true; }
  const GlMask* glMask() const override { return this; }
  /// Sets the uniforms of the class comment; uses no texture unit.
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  PixelType m_pixelType;
  double m_maskedValue;
};

}  // namespace Velkaron
