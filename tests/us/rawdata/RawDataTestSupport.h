#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/rawdata/RawDataComponent.h"

#include <cmath>

#include <memory>
#include <string>

namespace Velkaron::US::Testing {

/// An image set of `frames` frames of w x h pixels with `channels` channels of T, each value
/// different (frame, position and channel all change it).
template <typename T>
std::unique_ptr<SharedImageSet> patternedRawSet(const std::string& name, int frames, int w, int h, int channels = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName(name);
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<T>>(w, h, 1, channels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c)
          image->at(x, y, 0, c) = static_cast<T>((f * 7 + x * 3 + y * 5 + c) % 100);
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return set;
}

// A B-mode scene: float frames of 160 x 120 pixels of 0.3 mm with a sector fan in pixels, and
// raw prescan sets of 48 beams by 64 samples as deep as the fan.
constexpr int kRawBeams = 48;
constexpr int kRawSamples = 64;
inline const Eigen::Vector2d kSectorOffset(80, 8);

inline ImageDescriptor bmodeFrameDescriptor(PixelType type = PixelType::Float) {
  ImageDescriptor desc(type, 160, 120);
  desc.setSpacing({0.3, 0.3, 1.0}, true);
  return desc;
}

inline std::unique_ptr<FrameGeometry> sectorInPixels(const Eigen::Vector2d& offset = kSectorOffset) {
  return FrameGeometryUtils::createSector(CoordinateSystem::Pixels, bmodeFrameDescriptor(), offset, 60, 10, 105, 0, true);
}

/// Millimetres per raw sample that make the raw image as deep as the sector's fan.
inline double rawSampleSpacing() { return sectorInPixels()->convertTo(CoordinateSystem::Image)->depth() / kRawSamples; }

inline double rawPatternValue(int beam, int sample) {
  return 0.5 + 0.3 * std::sin(0.25 * beam) * std::cos(0.19 * sample) + 0.004 * sample;
}

/// A prescan set of smooth float samples carrying `geometry`.
inline std::unique_ptr<SharedImageSet> rawPrescanSet(const std::string& name, std::unique_ptr<FrameGeometry> geometry,
                                              int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName(name);
  set->setModality(Data::Modality::Ultrasound);
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<float>>(kRawBeams, kRawSamples);
    image->setSpacing({0.4, rawSampleSpacing(), 1.0}, true);
    for (int j = 0; j < kRawSamples; ++j)
      for (int i = 0; i < kRawBeams; ++i)
        image->at(i, j) = static_cast<float>(rawPatternValue(i, j));
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  if (geometry)
    set->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
  return set;
}

/// A B-mode set of `frames` float frames with `geometry` and an empty raw-data component.
inline std::unique_ptr<SharedImageSet> bmodeSet(std::unique_ptr<FrameGeometry> geometry, int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName("B-mode");
  set->setModality(Data::Modality::Ultrasound);
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<float>>(bmodeFrameDescriptor());
    image->fill(static_cast<float>(f));
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  if (geometry)
    set->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
  set->components().add(std::make_unique<RawDataComponent>());
  return set;
}

inline RawDataComponent& rawComponentOf(const SharedImageSet& set) { return *set.components().get<RawDataComponent>(); }

inline const FrameGeometry& geometryOf(const SharedImageSet& set) {
  return *set.components().get<FrameGeometryMetadata>()->frameGeometry();
}

/// A B-mode set with a sector geometry and one raw prescan set with the same geometry.
inline std::unique_ptr<SharedImageSet> sectorScene(const Eigen::Vector2d& offset = kSectorOffset) {
  auto bmode = bmodeSet(sectorInPixels(offset));
  rawComponentOf(*bmode).addRawData(rawPrescanSet("Raw", sectorInPixels(offset)), RawDataComponent::Raw);
  return bmode;
}

}  // namespace Velkaron::US::Testing
