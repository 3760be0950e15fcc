/*
 * Builds a new image set from resampled frames, adding nothing to the input set. The target
 * spacing is validated first, then the size of every frame, and only then does resampling start,
 * so a refusal costs no pixel work.
 */
#include "sdk/ml/ResampleOperation.h"

#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <cmath>

namespace Velkaron::ML {

ResampleOperation::ResampleOperation() : Operation("Resample", ProcessingPolicy::EverythingButLabels) {}

ResampleOperation::ResampleOperation(const Eigen::Vector3d& targetSpacing) : ResampleOperation() {
  resolution = targetSpacing;
}

void ResampleOperation::checkResampledSize(const ImageDescriptor& frame, const Eigen::Vector3d& target) const {
  // Kept in double because a tiny spacing could overflow an integer product and slip under the
  // limit.
  double bytes = static_cast<double>(frame.pixelSize());
  // 100 pixels of 0.5 mm at 0.2 mm count as 250; one 1 mm slice at 3 mm rounds to 0 and counts as
  // 1.
  for (int a = 0; a < 3; ++a)
    bytes *= std::max(1.0, std::round(frame.dimensions()[a] * frame.spacing()[a] / target[a]));
  if (bytes > static_cast<double>(maxFrameBytes))
    raise(fmt::format("the resolution ({:g}, {:g}, {:g}) mm would make frames of {:.3g} bytes, more than {}",
                      target.x(), target.y(), target.z(), bytes, maxFrameBytes));
}

std::shared_ptr<SharedImageSet> ResampleOperation::processImages(std::shared_ptr<SharedImageSet> input) {
  if (inputIsEmptyOrNull(input))
    return input;
  const Eigen::Vector3d& target = resolution.value();
  // NaN would pass the comparison with zero, hence the separate finiteness test.
  if (!target.allFinite() || (target.array() <= 0.0).any())
    raise("the resolution must be finite and positive in every component");
  for (int i = 0; i < input->size(); ++i)
    checkResampledSize(input->mem(i)->descriptor(), target);
  std::shared_ptr<SharedImageSet> output = input->clone(ImageSetCloneOption::NoFrames);
  for (int i = 0; i < input->size(); ++i) {
    auto frame = std::make_shared<SharedImage>(
        ImageResamplingAlgorithm::resample(*input->mem(i), target, preserveExtent.value()));
    frame->setMatrix(input->get(i)->matrix());
    output->add(frame);
    // Index i exists only once the frame is added.
    output->setTimestamp(input->timestamp(i), i);
  }
  output->setSelection(input->selection());
  return output;
}

}  // namespace Velkaron::ML
