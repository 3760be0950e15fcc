/*
 * Marks pixels whose first channel equals one chosen value as outside, with one test for the CPU
 * and one for shaders. maskValue() compares directly, while setIncludeArguments() hands a shader
 * the value, its NaN flag and what it needs to undo texture normalisation.
 */
#include "sdk/gl/IntensityMask.h"

#include "sdk/gl/GlUtils.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/ImageDescriptor.h"

#include <cmath>
#include <limits>

namespace Velkaron {

namespace {

bool isIntegerPixelType(PixelType type) {
  return type != PixelType::Float && type != PixelType::Double;
}

/// Smallest and largest value an image of the type holds (the float range for float types).
Eigen::Vector2f valueRangeOf(PixelType type) {
  switch (type) {
    case PixelType::Byte: return {-128.0f, 127.0f};
    case PixelType::UByte: return {0.0f, 255.0f};
    case PixelType::Short: return {-32768.0f, 32767.0f};
    case PixelType::UShort: return {0.0f, 65535.0f};
    case PixelType::Int: return {-2147483648.0f, 2147483647.0f};
    case PixelType::UInt: return {0.0f, 4294967295.0f};
    default: return {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
  }
}

}  // namespace

IntensityMask::IntensityMask(PixelType pixelType, double maskedValue)
    : GlMask("VelkaronGL/IntensityMask.glh"), m_pixelType(pixelType), m_maskedValue(maskedValue) {}

IntensityMask::~IntensityMask() = default;

uint8_t IntensityMask::maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& value) const {
  // NaN compares unequal even to itself, so the equality test below could not find NaN pixels.
  if (std::isnan(m_maskedValue))
    return std::isnan(value.x()) ? 0 : 1;
  return static_cast<double>(value.x()) == m_maskedValue ? 0 : 1;
}

int IntensityMask::setIncludeArguments(GL::Program& program, const std::string& prefix, int) const {
  program.setArgument(prefix + "MaskedValue", static_cast<float>(m_maskedValue));
  program.setArgument(prefix + "MaskedIsNan", std::isnan(m_maskedValue));
  // The 1 x 1 descriptor serves only to carry the pixel type to normalizationFactor(). For
  // unsigned 8-bit the factor is 255, so a shader's 1.0 stands for 255 again.
  ImageDescriptor layout(m_pixelType, 1, 1);
  program.setArgument(prefix + "Normalization", static_cast<float>(GlUtils::normalizationFactor(layout)));
  program.setArgument(prefix + "IntegerValues", isIntegerPixelType(m_pixelType));
  program.setArgument(prefix + "ValueRange", valueRangeOf(m_pixelType));
  return 0;
}

}  // namespace Velkaron
