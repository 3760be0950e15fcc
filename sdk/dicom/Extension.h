#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ErrorRecorder.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Dicom {

struct FrameDescriptor;

/// Adds what a reader knows beyond the image to image sets loaded from DICOM. The registry
/// holds one object per extension; the loader calls load() for every frame of every image set
/// it made, after the set is complete, with the extensions in registration order. Problems that
/// do not stop the loading are recorded on the extension (an error recorder); an exception
/// ends the loading of the file.
class VELKARON_DICOM_EXPORT Extension : public ErrorRecorder {
public:
  Extension() = default;
  Extension(const Extension&) = default;
  ~Extension() override;

  virtual std::unique_ptr<Extension> clone() const = 0;
  virtual std::string name() const = 0;
  /// Works on the set the frame belongs to; returns image sets it made in addition (the
  /// loader adds them to its result), usually none.
  virtual std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) = 0;
};

}  // namespace Velkaron::Dicom
