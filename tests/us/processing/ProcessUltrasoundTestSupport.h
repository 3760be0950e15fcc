#pragma once

#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <memory>

namespace Velkaron::US::Testing {

/// A grabbed 640 x 480 RGB frame: pixel (x, y) is grey with value (x + 2y) % 200 + 20, except a
/// red blob (200, 40, 30) within 20 px of (320, 200) when `withColor` is set. The colour
/// channels of a grey pixel are equal, so grey conversion returns the value itself.
inline std::unique_ptr<TypedImage<uint8_t>> makeGrabbedFrame(bool withColor, int channels = 3, int width = 640,
                                                             int height = 480) {
  auto frame = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, width, height, 1, channels));
  uint8_t* pixels = frame->pointer();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool blob = withColor && (x - 320) * (x - 320) + (y - 200) * (y - 200) <= 400;
      const auto grey = static_cast<uint8_t>((x + 2 * y) % 200 + 20);
      const uint8_t color[4] = {blob ? uint8_t(200) : grey, blob ? uint8_t(40) : grey, blob ? uint8_t(30) : grey,
                                255};
      for (int c = 0; c < channels; ++c)
        pixels[(static_cast<size_t>(y) * width + x) * channels + c] = channels == 1 ? grey : color[c];
    }
  return frame;
}

/// The grey value makeGrabbedFrame gives pixel (x, y) outside the blob.
inline int grabbedGrey(int x, int y) { return (x + 2 * y) % 200 + 20; }

/// A convex fan in pixels of a 640 x 480 frame: top arc at row 40, 420 px deep, +-35 degrees.
inline std::unique_ptr<FrameGeometryConvex> makeConvexFanInFrame() {
  return FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, ImageDescriptor(PixelType::UByte, 640, 480, 1, 3),
                                          Eigen::Vector2d(320, 40), 35.0, 80.0, 500.0, true);
}

/// Draws with the plug-in's shaders (the fan mask include) served by its repository.
using ProcessingGlTest = PluginShadersTest;

}  // namespace Velkaron::US::Testing
