#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <functional>
#include <memory>
#include <vector>

namespace Velkaron::US::Testing {

using Frame8 = TypedImage<unsigned char>;

/// An 8-bit frame whose every value is `value`.
inline std::unique_ptr<Frame8> uniformFrame(int width, int height, unsigned char value, int channels = 1) {
  auto frame = std::make_unique<Frame8>(width, height, 1, channels);
  frame->fill(value);
  return frame;
}

/// A copy of `frame` whose rows first..last (inclusive) hold `value` in every channel.
inline std::unique_ptr<Frame8> withRows(const Frame8& frame, int first, int last, unsigned char value) {
  std::unique_ptr<Frame8> copy = frame.cloneTyped();
  for (int y = first; y <= last; ++y)
    for (int x = 0; x < copy->width(); ++x)
      for (int c = 0; c < copy->channels(); ++c)
        copy->at(x, y, 0, c) = value;
  return copy;
}

/// An ultrasound image set of the frames, in order.
inline std::unique_ptr<SharedImageSet> ultrasoundSet(std::vector<std::unique_ptr<Frame8>> frames) {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  for (auto& frame : frames)
    set->add(std::make_shared<SharedImage>(std::move(frame)));
  return set;
}

/// An ultrasound image set of the frames given one by one, in order.
template <class... MoreFrames>
std::unique_ptr<SharedImageSet> ultrasoundSetOf(std::unique_ptr<Frame8> first, MoreFrames&&... more) {
  std::vector<std::unique_ptr<Frame8>> frames;
  frames.push_back(std::move(first));
  (frames.push_back(std::move(more)), ...);
  return ultrasoundSet(std::move(frames));
}

/// An ultrasound image set of uniform `width` x `height` frames, one per value, in order.
inline std::unique_ptr<SharedImageSet> uniformFrameSet(int width, int height, const std::vector<unsigned char>& values) {
  std::vector<std::unique_ptr<Frame8>> frames;
  for (unsigned char value : values)
    frames.push_back(uniformFrame(width, height, value));
  return ultrasoundSet(std::move(frames));
}

}  // namespace Velkaron::US::Testing
