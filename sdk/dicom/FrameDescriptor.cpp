/*
 * Prefers the list stored with the frame, else asks its IOD, which must still be alive.
 */
#include "sdk/dicom/FrameDescriptor.h"

#include "sdk/dicom/IOD.h"

namespace Velkaron::Dicom {

std::shared_ptr<ModuleList> FrameDescriptor::modules() const {
  if (moduleList || !iod)
    return moduleList;
  return iod->frameModules(*this);
}

}  // namespace Velkaron::Dicom
