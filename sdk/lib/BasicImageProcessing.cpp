/*
 * Converts the frames of an image set to one channel, either on a clone or on the caller's own
 * set. The clone reaches m_output only after its last frame is done, and takeOutput moves it out,
 * so a second call without a new compute returns an empty list.
 */
#include "sdk/lib/BasicImageProcessing.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

namespace Velkaron {

BasicImageProcessing::BasicImageProcessing(SharedImageSet& set) : m_set(set) {}

BasicImageProcessing::~BasicImageProcessing() = default;

bool BasicImageProcessing::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set)
    return false;
  // A null `out` asks only whether the data fits; nothing is created then.
  if (out)
    *out = new BasicImageProcessing(*set);
  return true;
}

void BasicImageProcessing::compute() {
  m_output.reset();
  if (operation != ConvertToGrayscale) {
    Log::error("BasicImageProcessing", "Operation " + std::to_string(operation.value()) + " is not provided");
    setStatus(InvalidInput);
    return;
  }
  std::unique_ptr<SharedImageSet> copy = createNew ? m_set.clone() : nullptr;
  SharedImageSet& target = copy ? *copy : m_set;
  for (int i = 0; i < target.size(); ++i) {
    SharedImage& frame = *target.get(i);
    // One-channel frames are skipped, so a second run in place changes no frame.
    if (frame.mem()->channels() != 1)
      frame.setMem(ImageProcessing::createGrayscale(*frame.mem()));
  }
  m_output = std::move(copy);
  setStatus(Success);
}

OwningDataList BasicImageProcessing::takeOutput() {
  OwningDataList list;
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string BasicImageProcessing::dataHandedOut() const {
  return createNew ? "the processed copy of the image set" : "";
}

}  // namespace Velkaron
