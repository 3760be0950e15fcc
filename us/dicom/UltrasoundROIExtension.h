#pragma once

#include "sdk/dicom/Extension.h"
#include "us/UsExport.h"

namespace Velkaron::Dicom {

/// Applies UltrasoundROIModule to every image set loaded from DICOM, once per data set (on the
/// frame whose position indices are both 0 or less). Registered by the plug-in as a default
/// extension; has no state of its own.
class VELKARON_US_EXPORT UltrasoundROIExtension : public Extension {
public:
  UltrasoundROIExtension() = default;
  UltrasoundROIExtension(const UltrasoundROIExtension&) = default;
  ~UltrasoundROIExtension() override;

  /// A new extension with a copy of the recorded errors and handlers.
  std::unique_ptr<Extension> clone() const override;
  /// "Ultrasound ROI".
  std::string name() const override;
  /// Loads the module into the set for the first frame of a data set; makes no new sets.
  std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override;
};

}  // namespace Velkaron::Dicom
