/*
 * Offers the editor for one image set that carries a frame-grabbing configuration and loads its
 * presets as soon as it is constructed. From then on the presets are a working copy that callers
 * change through presets().
 */
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"

#include "sdk/lib/SharedImageSet.h"
#include "us/processing/FrameGrabbingConfigComponent.h"

namespace Velkaron::US {

bool FrameGrabbingConfigEditorAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set || !set->components().get<FrameGrabbingConfigComponent>())
    return false;
  if (out)
    *out = new FrameGrabbingConfigEditorAlgorithm(*set);
  return true;
}

// The result of load is not checked here: createCompatible has already made sure of the component
// it needs.
FrameGrabbingConfigEditorAlgorithm::FrameGrabbingConfigEditorAlgorithm(SharedImageSet& set) : m_set(set) {
  m_presets.load(&set);
}

FrameGrabbingConfigEditorAlgorithm::~FrameGrabbingConfigEditorAlgorithm() = default;

void FrameGrabbingConfigEditorAlgorithm::compute() {
  setStatus(Success);
}

std::string FrameGrabbingConfigEditorAlgorithm::inputsChanged() const {
  return "the frames' frame-grabbing configuration";
}

}  // namespace Velkaron::US
