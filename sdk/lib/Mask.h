#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Velkaron {

class GlMask;
class SharedImage;
template <typename T>
class TypedImage;

/// Which pixels of an image count: 0 means "masked out", any other value "inside".
///
/// A mask may be given explicitly (ExplicitMask) or by a rule (a fan, an intensity); every
/// mask can be turned into an explicit 8-bit mask image for a given image.
class VELKARON_LIB_EXPORT Mask : public Configurable {
public:
  ~Mask() override;

  /// The mask at pixel `pixel` (column, row, slice) whose channel values are `value`
  /// (channels beyond the image's are 0). 0 = outside.
  virtual uint8_t maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const = 0;
  /// Whether maskValue looks at the pixel values; when false callers may pass zeros.
  virtual bool requiresPixelValue() const = 0;
  /// Whether the mask fits the image's pixels. The base accepts every image.
  virtual bool isCompatible(const SharedImage* image) const;
  /// An 8-bit single-channel image of the image's size and spacing holding maskValue of
  /// every pixel. Throws std::invalid_argument when the image has no pixels in memory or
  /// the mask is not compatible with it.
  virtual std::unique_ptr<TypedImage<uint8_t>> createExplicitMask(const SharedImage& image) const;
  /// The mask's GPU side (a GLSL include, see sdk/gl/GlMask.h), or null when it has none.
  virtual const GlMask* glMask() const { return nullptr; }
};

}  // namespace Velkaron
