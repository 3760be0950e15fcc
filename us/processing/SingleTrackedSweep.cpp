/*
 * Narrows a selection to one tracked ultrasound sweep; the total count is tested first, so data of
 * another kind beside the sweep also gives null.
 */
#include "us/processing/SingleTrackedSweep.h"

#include "sdk/lib/DataList.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

UltrasoundSweep* singleTrackedSweep(const DataList& data) {
  if (data.size() != 1)
    return nullptr;
  const std::vector<SharedImageSet*> sets = data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  if (sets.size() != 1)
    return nullptr;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(sets.front());
  return sweep && sweep->numTracking() >= 1 ? sweep : nullptr;
}

}  // namespace Velkaron::US
