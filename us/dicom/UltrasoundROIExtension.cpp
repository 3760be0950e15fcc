/*
 * Runs the ultrasound region import once per data set, on its first frame. Anything it loads goes
 * into the given set, so the returned list is empty on every path.
 */
#include "us/dicom/UltrasoundROIExtension.h"

#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/UltrasoundROIModule.h"

namespace Velkaron::Dicom {

UltrasoundROIExtension::~UltrasoundROIExtension() = default;

std::unique_ptr<Extension> UltrasoundROIExtension::clone() const {
  return std::make_unique<UltrasoundROIExtension>(*this);
}

std::string UltrasoundROIExtension::name() const {
  return "Ultrasound ROI";
}

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundROIExtension::load(const FrameDescriptor& frame,
                                                                          SharedImageSet& set) {
  if (!frame.isFirstFrameOfDataset())
    return {};
  // Declaring the pointer in the condition keeps the list alive for as long as the module uses it.
  if (const std::shared_ptr<ModuleList> modules = frame.modules()) {
    UltrasoundROIModule module(*modules);
    module.load(set);
  }
  return {};
}

}  // namespace Velkaron::Dicom
