#pragma once

#include "sdk/dicom/Module.h"
#include "us/UsExport.h"

#include <memory>
#include <vector>

class DcmItem;

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Dicom {

/// Turns the raw acquisition that some ultrasound systems store beside the screen capture, in
/// the movie tree of private group 7FE1 (GEMSParams, SimplexMovieBuffer), into data:
/// - 2D prescan frames (beam-space B-mode or IQ samples) become raw image sets of the loaded
///   set's RawDataComponent (type 3 for "IQ" sample types, else 1), each with a frame geometry
///   that places the fan on the screen capture: linear from the "dicomRoi" property, convex or
///   sector from the depths, the beam origin and the angles, its top row found at the capture's
///   zero-centimetre mark when there is one;
/// - 3D acquisitions (Echo3D volumes, scan-line volumes) become new volume image sets.
///
/// The region and the mark search stay inside the capture; a capture without a vertical pixel
/// spacing gets no convex geometry. Messages go to category "US.DicomGE".
class VELKARON_US_EXPORT UltrasoundGEModule : public Module {
public:
  explicit UltrasoundGEModule(ModuleList& list);
  ~UltrasoundGEModule() override;

  /// Attaches raw data and geometry to `loaded` (the image set of the screen capture) and
  /// returns the new volume image sets.
  std::vector<std::unique_ptr<SharedImageSet>> load(SharedImageSet& loaded);

  /// The data set the module reads (the last item of its list), or null.
  DcmItem* dataset() const;
};

}  // namespace Velkaron::Dicom
