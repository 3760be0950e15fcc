/*
 * Zeroes the pixels of each frame in a set wherever a two-dimensional mask is 0, writing straight
 * into the frames' memory. compute() first checks the mask against all frames, so a misfit is
 * found before any pixel changes, then makes one pass per frame in the frame's own value type. The
 * mask is looked up by x and y alone, so all slices of a frame share it.
 */
#include "sdk/lib/ApplyMaskAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <cstdint>

namespace Velkaron {

namespace {

// Masks one frame's memory copy; `inside(x, y)` tells whether the pixel keeps its values.
template <typename T, typename Inside>
void maskFramePixels(MemImage& frame, const Inside& inside, bool atLeastOne) {
  const ImageDescriptor& desc = frame.descriptor();
  const int channels = desc.channels();
  T* values = static_cast<T*>(frame.data());
  for (int z = 0; z < desc.slices(); ++z)
    for (int y = 0; y < desc.height(); ++y)
      for (int x = 0; x < desc.width(); ++x) {
        // Channels are interleaved: with width 4 and 3 channels, x = 2, y = 1, z = 0 gives (1 * 4
        // + 2) * 3 = 18. Casting z first makes the whole calculation size_t, so large volumes do
        // not overflow int.
        T* pixel = values + ((static_cast<size_t>(z) * desc.height() + y) * desc.width() + x) * channels;
        const bool keep = inside(x, y);
        for (int c = 0; c < channels; ++c) {
          // Only kept pixels are raised: 0, 0.5 or a negative value becomes 1, while 7 stays 7.
          if (!keep)
            pixel[c] = T(0);
          else if (atLeastOne && pixel[c] < T(1))
            pixel[c] = T(1);
        }
      }
}

}  // namespace

ApplyMaskAlgorithm::ApplyMaskAlgorithm(SharedImageSet& set, const SharedImage& maskImage)
    : m_set(set), m_maskImage(maskImage) {}

ApplyMaskAlgorithm::~ApplyMaskAlgorithm() = default;

bool ApplyMaskAlgorithm::framesFitTheMask() const {
  const ImageDescriptor& mask = m_maskImage.descriptor();
  if (mask.channels() != 1 || mask.pixelType() != PixelType::UByte)
    return false;
  // Each frame is compared, not just the first. An empty set passes, and compute() then ends with
  // Success without touching anything.
  for (int i = 0; i < m_set.size(); ++i) {
    const ImageDescriptor& frame = m_set.get(i)->descriptor();
    if (frame.width() != mask.width() || frame.height() != mask.height())
      return false;
  }
  return true;
}

void ApplyMaskAlgorithm::compute() {
  if (!framesFitTheMask()) {
    Log::logf(Log::Error, "",
              "Apply mask: the mask of {} x {} pixels does not fit the frames (or is not 8-bit single-channel); "
              "nothing was changed",
              m_maskImage.width(), m_maskImage.height());
    setStatus(InvalidInput);
    return;
  }
  const MemImage& mask = *m_maskImage.mem();
  const auto* maskValues = static_cast<const uint8_t*>(mask.data());
  const int maskWidth = mask.descriptor().width();
  const auto inside = [&](int x, int y) {
    return maskValues[static_cast<size_t>(y) * maskWidth + x] != 0;
  };
  for (int i = 0; i < m_set.size(); ++i) {
    SharedImage& frame = *m_set.get(i);
    MemImage& pixels = *frame.mem();
    withValueType(pixels.descriptor().pixelType(),
                  [&](auto tag) { maskFramePixels<decltype(tag)>(pixels, inside, m_insideAtLeastOne); });
    frame.setDirtyMem();
  }
  setStatus(Success);
}

}  // namespace Velkaron
