#pragma once

#include "sdk/lib/DataCodes.h"
#include "us/UsExport.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Velkaron {
class Mask;
class MemImage;
class ImageDescriptor;
}  // namespace Velkaron

namespace Velkaron::US {

/// Scan conversion as a table lookup on the CPU: every output pixel blends the same input
/// pixels with the same weights in every frame of a set, so the (costly) geometric mapping is
/// evaluated once per geometry and each frame is a plain remap, shared among OpenMP threads.
/// Software OpenGL renderers take this path; the result is what GL's bilinear filtering of the
/// input texture gives (clamped at the edges, integer types rounded to the nearest value).
class VELKARON_US_EXPORT ScanConversionRemap {
public:
  /// `positions`: a 4-channel float image of the output's size holding, per pixel, the input
  /// texture position it samples in (x, y) (0..1 over the input) and 1 in z, or 0 in z where
  /// it samples none; `inputWidth` x `inputHeight` is the size of the frames to convert.
  ScanConversionRemap(const MemImage& positions, int inputWidth, int inputHeight);
  ~ScanConversionRemap();

  /// Whether frames of this pixel type can be remapped (8- and 16-bit integers and floats).
  static bool supports(PixelType type);
  /// Whether `input` has the size the table was made for.
  bool fits(const ImageDescriptor& input) const;

  /// Converts `input` into `output` (output size, same type and channels). Pixels that sample
  /// nothing, and those whose sampled input pixel `inputMask` (when given) leaves out, get
  /// `fill`.
  void apply(const MemImage& input, MemImage& output, float fill, const Mask* inputMask) const;

private:
  /// The four input pixels one output pixel blends: the first one's index, the steps to its
  /// right and lower neighbours (0 at the clamped edges) and the blend weights along x and y.
  struct Tap {
    int32_t first = -1;  ///< -1: no sample
    int32_t stepX = 0;
    int32_t stepY = 0;
    float fx = 0.0f;
    float fy = 0.0f;
    int32_t maskPixel = 0;  ///< the input pixel an input mask is asked about (x + y * width)
  };

  template <typename T>
  void applyTyped(const MemImage& input, MemImage& output, float fill, const Mask* inputMask) const;

  int m_inputWidth = 0;
  int m_inputHeight = 0;
  std::vector<Tap> m_taps;
};

}  // namespace Velkaron::US
