/*
 * Runs the import of the raw acquisition once per data set: load() turns away later frames, then
 * builds a short-lived module on the frame's module list and passes its volumes on.
 */
#include "us/dicom/UltrasoundGEExtension.h"

#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/UltrasoundGEModule.h"

namespace Velkaron::Dicom {

UltrasoundGEExtension::~UltrasoundGEExtension() = default;

std::unique_ptr<Extension> UltrasoundGEExtension::clone() const {
  return std::make_unique<UltrasoundGEExtension>(*this);
}

std::string UltrasoundGEExtension::name() const {
  return "Ultrasound GE";
}

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundGEExtension::load(const FrameDescriptor& frame,
                                                                         SharedImageSet& set) {
  if (!frame.isFirstFrameOfDataset())
    return {};
  // Held in a local so that the list outlives the module built on it.
  const std::shared_ptr<ModuleList> modules = frame.modules();
  if (!modules)
    return {};
  UltrasoundGEModule module(*modules);
  return module.load(set);
}

}  // namespace Velkaron::Dicom
