#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

namespace Velkaron::US::Testing {

/// An 8-bit ultrasound volume set of one frame whose voxel (i, j, k) holds value(i, j, k).
inline std::unique_ptr<SharedImageSet> makeUltrasoundVolume(int x, int y, int z,
                                                            const std::function<int(int, int, int)>& value,
                                                            double spacing = 1.0) {
  auto image = std::make_unique<TypedImage<uint8_t>>(x, y, z);
  for (int k = 0; k < z; ++k)
    for (int j = 0; j < y; ++j)
      for (int i = 0; i < x; ++i)
        image->at(i, j, k) = static_cast<uint8_t>(value(i, j, k));
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(Data::Modality::Ultrasound);
  return set;
}

/// A smooth pattern between 30 and 230 over a scanline volume.
inline int smoothScanlinePattern(int i, int j, int k) {
  return static_cast<int>(130.0 + 60.0 * std::sin(i / 9.0) * std::cos(j / 7.0) + 40.0 * std::sin(k / 5.0));
}

}  // namespace Velkaron::US::Testing
