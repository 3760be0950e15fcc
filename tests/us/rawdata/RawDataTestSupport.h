#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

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

}  // namespace Velkaron::US::Testing
