#pragma once

#include "sdk/dicom/Extension.h"
#include "us/UsExport.h"

namespace Velkaron::Dicom {

/// Applies UltrasoundGEModule to every image set loaded from DICOM, once per data set (on the
/// frame whose position indices are both 0 or less), and hands on the volumes it makes.
/// Registered by the plug-in as a default extension after the ultrasound regions one, whose
/// "dicomRoi" it reads; has no state of its own.
class VELKARON_US_EXPORT UltrasoundGEExtension : public Extension {
public:
  UltrasoundGEExtension() = default;
  UltrasoundGEExtension(const UltrasoundGEExtension&) = default;
  ~UltrasoundGEExtension() override;

  /// A new extension with a copy of the recorded errors and handlers.
  std::unique_ptr<Extension> clone() const override;
  /// "Ultrasound GE".
  std::string name() const override;
  std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override;
};

}  // namespace Velkaron::Dicom
