/*
 * Draws one random angle per call and stores it in the wrapped operation, which then cuts a single
 * frame at that angle.
 */
#include "us/segmentation/RandomFrameFromVolumeOperation.h"

namespace Velkaron::US {

RandomFrameFromVolumeOperation::RandomFrameFromVolumeOperation(Eigen::Vector2d range, double probability)
  : RandomOperation("RandomFrameFromVolumeOperation", std::make_unique<FrameFromVolumeOperation>(), probability) {
  // This replaces the field's own (0, 180), so the default argument gives 0 degrees until the
  // range is set.
  anglesRange.setValue(range);
  setRandomizedParameters({&innerOperation().angles});
}

RandomFrameFromVolumeOperation::~RandomFrameFromVolumeOperation() = default;

void RandomFrameFromVolumeOperation::randomizeOperation(const ML::DataElement&) {
  const auto low = static_cast<float>(anglesRange.value().x());
  const auto high = static_cast<float>(anglesRange.value().y());
  // An empty range (low == high) always gives low.
  const auto angle = static_cast<float>(generator().getUniformReal(low, high));
  // Overwrites the whole list, so no earlier angle remains.
  innerOperation().angles.setValue({static_cast<double>(angle)});
}

}  // namespace Velkaron::US
