#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/Module.h"
#include "sdk/dicom/Sequence.h"
#include "sdk/dicom/SequenceItem.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Dicom {

/// The Sequence of Ultrasound Regions (0018,6011) with the device attributes that go with it,
/// turned into what the plug-in needs of a plain ultrasound image set: the pixel spacing in
/// millimetres, the region holding the fan ("dicomRoi": x0, y0, x1, y1 in pixels, corners
/// included), the reference pixel ("UltrasoundReferencePixel"), frame times from the frame rate
/// when the set has none, and "topDown" = 1. Some devices' regions are corrected (see load()).
///
/// Built on a frame's module list for one load. Every element is read as DICOM types it
/// (element type Required, failed reads recorded on the list, except for the reference pixel,
/// which DICOM makes optional); a step whose elements cannot be
/// read is skipped and the others go on. Log lines: information level, empty category.
class VELKARON_US_EXPORT UltrasoundROIModule : public Module {
public:
  /// One region of the sequence.
  class UltrasoundROI : public SequenceItem {
  public:
    explicit UltrasoundROI(DcmItem& item);
    ~UltrasoundROI() override;

    Element<int> regionSpatialFormat;
    Element<int> regionLocationMinX0;
    Element<int> regionLocationMinY0;
    Element<int> regionLocationMaxX1;
    Element<int> regionLocationMaxY1;
    Element<int> referencePixelX0;
    Element<int> referencePixelY0;
    Element<int> physicalUnitsXDirection;
    Element<int> physicalUnitsYDirection;
    Element<double> physicalDeltaX;
    Element<double> physicalDeltaY;
  };

  explicit UltrasoundROIModule(ModuleList& list);
  ~UltrasoundROIModule() override;

  /// Writes spacing, properties and times into the set:
  /// - one or two regions: the first region's spacing (2D format, both units centimetres:
  ///   deltas times 10 for every frame), "dicomRoi" and "UltrasoundReferencePixel"; for
  ///   devices whose manufacturer begins with "GE": a region beyond the right border is moved
  ///   inside, a region wider than the known transducer is narrowed around the reference
  ///   pixel, and for multi-frame data the top is corrected;
  /// - no region, or three or more: only from a Philips "iU22", spacing and "sliceSpacing"
  ///   from (200D,3303) (three positive values);
  /// - always: times i / rate seconds from Cine Rate, else Recommended Display Frame Rate,
  ///   when the set has none and the rate is at least 1; "topDown" = 1.
  void load(SharedImageSet& set);

  Element<std::string> manufacturer;
  Element<std::string> manufacturerModelName;
  Element<std::string> transducerData;
  Element<std::string> transducerType;
  Element<int> cineRate;
  Element<int> recommendedDisplayFrameRate;
  Sequence<UltrasoundROI> sequenceOfUltrasoundRegions;

private:
  struct Region;
  void loadFirstRegion(const UltrasoundROI& roi, SharedImageSet& set);
  void correctGeRegion(Region& region, SharedImageSet& set) const;
  void loadPhilipsSpacing(SharedImageSet& set);
  void addFrameTimes(SharedImageSet& set) const;
};

}  // namespace Velkaron::Dicom
