#pragma once

#include "sdk/reg/RegExport.h"

#include <memory>

namespace Velkaron {

class MemImage;
class SharedImage;

/// Brings a second image onto the pixels of a first one that shows the same frame at another
/// resolution (a simulation rendered at a fraction of the ultrasound frame's size): every
/// pixel of the first is given the second's value at the same normalised position (pixel
/// centres at (i + 0.5) / size), interpolated bilinearly, edges repeated. This is the
/// sampling of a GL texture with linear filtering, so CPU and GPU measures see the same
/// values. Either image may change between calls (setImages); neither is owned.
class VELKARON_REG_EXPORT ImageTransformer {
public:
  ImageTransformer(SharedImage* first, SharedImage* second) : m_first(first), m_second(second) {}

  void setImages(SharedImage* first, SharedImage* second) {
    m_first = first;
    m_second = second;
  }
  SharedImage* first() const { return m_first; }
  SharedImage* second() const { return m_second; }

  /// The second image on the first's grid: float, the second's channels, the first's width,
  /// height, slices and spacing. Throws std::invalid_argument when an image is missing.
  std::unique_ptr<MemImage> secondOnFirstGrid() const;

  /// `image` resampled to width x height x slices (the rule above).
  static std::unique_ptr<MemImage> resample(const MemImage& image, int width, int height, int slices);

private:
  SharedImage* m_first;
  SharedImage* m_second;
};

}  // namespace Velkaron
