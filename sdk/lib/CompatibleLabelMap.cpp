/*
 * Builds a zeroed 8-bit label frame for each frame of an image set, whatever the input's pixel
 * type or channel count; an empty set gives an empty label set.
 */
#include "sdk/lib/CompatibleLabelMap.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

namespace Velkaron::Seg {

std::unique_ptr<SharedImageSet> createCompatibleLabelMap(const SharedImageSet& image) {
  auto labels = std::make_unique<SharedImageSet>();
  labels->setModality(Data::Modality::Label);
  for (int k = 0; k < image.size(); ++k) {
    const ImageDescriptor desc = image.descriptor(k);
    auto frame = std::make_unique<TypedImage<uint8_t>>(desc.width(), desc.height(), desc.slices(), 1);
    frame->setSpacing(desc.spacing(), desc.isMetric());
    frame->fill(0);
    labels->add(std::make_shared<SharedImage>(std::move(frame)));
    // Follows the add, since frame k exists in `labels` only from then on.
    labels->setMatrixToWorld(image.matrix(k), k);
  }
  return labels;
}

}  // namespace Velkaron::Seg
