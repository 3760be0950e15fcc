#pragma once

#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <Eigen/Core>

#include <memory>
#include <random>
#include <vector>

namespace Velkaron::US::Testing {

/// Frames of grabbed ultrasound video: speckle that changes from frame to frame inside the
/// fan of `fan` (a geometry in millimetres, CoordinateSystem::Image, whose descriptor gives
/// the frame size and spacing), and outside it what does not change: a dark background, a
/// grey border two pixels wide, "text" in the upper left and a "logo" in the lower right
/// corner. `channels` 3 gives grey RGB frames.
inline std::vector<std::unique_ptr<TypedImage<unsigned char>>> syntheticVideo(const FrameGeometry& fan, int frames,
                                                                              int channels = 1,
                                                                              unsigned seed = 7) {
  const ImageDescriptor& desc = fan.imgDesc();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> speckle(20, 230);
  std::vector<std::unique_ptr<TypedImage<unsigned char>>> video;
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<unsigned char>>(desc.width(), desc.height(), 1, channels);
    image->setSpacing(desc.spacing(), desc.isMetric());
    for (int y = 0; y < desc.height(); ++y)
      for (int x = 0; x < desc.width(); ++x) {
        const Eigen::Vector3d mm = desc.pixelToImage(Eigen::Vector3d(x, y, 0));
        int value = 3;
        if (fan.contains(mm.head<2>()))
          value = speckle(random);
        else if (x < 2 || y < 2 || x >= desc.width() - 2 || y >= desc.height() - 2)
          value = 90;
        // Text: short bars in the upper left, a block in the lower right (millimetres).
        else if (mm.x() < -16.0 && mm.y() < -15.0 && mm.y() > -17.5 && static_cast<int>(mm.x() * 2.0) % 2 == 0)
          value = 255;
        else if (mm.x() > 19.0 && mm.x() < 23.0 && mm.y() > 14.5 && mm.y() < 17.0)
          value = 180;
        for (int c = 0; c < channels; ++c)
          image->at(x, y, 0, c) = static_cast<unsigned char>(value);
      }
    video.push_back(std::move(image));
  }
  return video;
}

/// The convex fan the detection tests draw: top 14 mm above the centre of a 48 x 36 mm frame,
/// 28 degrees to each side, radii 20 and 48 mm.
inline std::unique_ptr<FrameGeometry> convexVideoFan(const ImageDescriptor& desc) {
  return FrameGeometryUtils::createConvex(CoordinateSystem::Image, desc, {0.0, -14.0}, 28.0, 20.0, 48.0, true);
}

/// The frames as the detector takes them.
inline std::vector<const TypedImage<unsigned char>*> framePointers(
  const std::vector<std::unique_ptr<TypedImage<unsigned char>>>& video) {
  std::vector<const TypedImage<unsigned char>*> pointers;
  for (const auto& frame : video)
    pointers.push_back(frame.get());
  return pointers;
}

/// A frame layout of 48 x 36 mm with the given spacing.
inline ImageDescriptor videoDescriptor(double spacingX, double spacingY, int channels = 1) {
  ImageDescriptor desc(PixelType::UByte, static_cast<int>(std::lround(48.0 / spacingX)),
                       static_cast<int>(std::lround(36.0 / spacingY)), 1, channels);
  desc.setSpacing(Eigen::Vector3d(spacingX, spacingY, 1.0), true);
  return desc;
}

}  // namespace Velkaron::US::Testing
