#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron::ImageProcessing {

/// How createDownsampled reduces a block of pixels to one.
enum class ReductionMode : int {
  Average = 1,  ///< the mean of the block's values, rounded to nearest for integer types
};

/// A copy of the box of `size` pixels starting at pixel `start` (x, y, z), for any value
/// type and channel count. Per axis a negative start means 0 and a negative size "up to the
/// end of the image"; the box is clipped to the image. The spacing stays. Returns null when
/// the clipped box is empty.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& size,
                                                            const Eigen::Vector3i& start);

/// The image reduced by whole blocks of fx x fy x fz pixels (each factor at least 1), every
/// channel on its own, with the spacing multiplied by the factors so that the image keeps
/// its physical extent. With `keepRemainder` a partial block at the end of an axis becomes a
/// pixel of its own (the size is rounded up), otherwise it is dropped (rounded down, at
/// least 1 pixel). Throws std::invalid_argument for a factor below 1 or an unknown mode.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int fx, int fy, int fz,
                                                                bool keepRemainder,
                                                                ReductionMode mode = ReductionMode::Average);
/// The same with the mode as its code (see ReductionMode).
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int fx, int fy, int fz,
                                                                bool keepRemainder, int mode);

/// Copies the box of `size` pixels at `sourceStart` of `source` into `target` at
/// `targetStart` (x, y, z each). Both images must have the same value type and channel
/// count (std::invalid_argument otherwise). The box is clipped to both images: pixels that
/// would be read or written outside either image are left out, so a box reaching beyond the
/// target copies only its part inside. Returns the number of pixels copied.
VELKARON_LIB_EXPORT size_t copyPixelData(const MemImage& source, MemImage& target, const Eigen::Vector3i& sourceStart,
                                         const Eigen::Vector3i& targetStart, const Eigen::Vector3i& size);

/// Mirrors the image in place along `axis` (0 x, 1 y: upside down, 2 z). Throws
/// std::invalid_argument for another axis.
VELKARON_LIB_EXPORT void computeFlipped(MemImage& image, int axis);

/// The image turned by `angleDegrees` (a multiple of 90, any sign) about `axis` (0 x, 1 y,
/// 2 z), then mirrored along `mirrorAxis` of the turned image (-1: not mirrored); any value
/// type and channel count. Turning about z by +90 takes the pixel (x, y) to
/// (height - 1 - y, x): the first row becomes the last column. Turning by 90 and mirroring
/// along x is thus a transposition, which lays the lines of a beam-space frame (one column
/// of samples per line) side by side as columns. The spacing follows its axes. Throws
/// std::invalid_argument for another axis or angle.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, int angleDegrees,
                                                            int mirrorAxis = -1);

/// How createGrayscale combines the colour channels of a pixel into one value.
enum class ColorWeighting : int {
  Average = 0,  ///< the mean of the colour channels, rounded to nearest for integer types
};

/// A one-channel image of the same size, value type and spacing. With `channel` >= 0 it holds
/// that channel of every pixel; with -1 the colour channels combined by `weighting`, where
/// the colour channels are all channels except the alpha of 2 (grey, alpha) and 4 (RGBA)
/// channel images. A one-channel image comes back as a copy. Throws std::invalid_argument
/// for a channel outside -1 .. channels - 1 or an unknown weighting.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel = -1,
                                                              ColorWeighting weighting = ColorWeighting::Average);
/// The same with the weighting as its code (see ColorWeighting).
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel, int weighting);

/// How createFloat scales values on their way to float (the codes callers pass, docs/sdk.md).
enum class FloatNormalization : int {
  None = 0,       ///< values as stored
  MinMax = 1,     ///< the image's smallest value becomes 0 and its largest 1 (all 0 when equal)
  TypeRange = 2,  ///< integer values divided by their type's largest value (uint8: 255), so that
                  ///< unsigned images land in 0..1; float values as stored
};

/// A float copy of any image: same size, channels and spacing, values scaled by `mode`.
/// Throws std::invalid_argument for an unknown mode.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createFloat(const MemImage& image,
                                                          FloatNormalization mode = FloatNormalization::None);
/// The same with the mode as its code.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createFloat(const MemImage& image, int mode);

/// The image resampled to `spacing` (ImageResamplingAlgorithm::resample, keeping the extent:
/// each axis gets round(extent / spacing) pixels, at least 1, and the spacing that spans the
/// extent exactly) with its values converted to `type`: rounded to nearest and clamped for
/// integer types. Throws std::invalid_argument for a spacing that is not finite and positive.
VELKARON_LIB_EXPORT std::unique_ptr<MemImage> createResampledToSpacing(const MemImage& image,
                                                                       const Eigen::Vector3d& spacing, PixelType type);

/// The same with the value type T (an 8-bit mask: createResampledToSpacing<unsigned char>).
template <typename T>
std::unique_ptr<MemImage> createResampledToSpacing(const MemImage& image, const Eigen::Vector3d& spacing) {
  return createResampledToSpacing(image, spacing, PixelTypeOf<T>::value);
}

}  // namespace Velkaron::ImageProcessing
