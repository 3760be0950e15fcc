#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/dicom/DatasetHandler.h"
#include "us/UsExport.h"

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Loads the 3D acquisitions that some systems keep in the private movie tree of group 7FE1
/// (GEMSParams, SimplexMovieBuffer): volumes in beam space (samples along each beam, beams
/// across the lateral and the elevational angle). A data set holds such data when a simplex
/// movie has a non-zero "ElevationWidth". Each simplex movie with 3D frames becomes one image
/// set of beam-space volumes with its 3D fan (FrameGeometry3D with its convex part, and the
/// legacy "MetaData" block) and, on request, its scan-converted Cartesian volumes
/// (ScanConversion3D); returned sets carry the data set's tags and image information.
///
/// Display name "Ultrasound GE Vivid 3D"; its options are kept in the global settings under
/// that name and shown on the settings dialog's "DICOM" page. Messages go to category
/// "US.DicomGeVividScanlineVolume".
class VELKARON_US_EXPORT GeVividScanlineVolumeDatasetHandler : public Dicom::DatasetHandler {
public:
  GeVividScanlineVolumeDatasetHandler();
  ~GeVividScanlineVolumeDatasetHandler() override;

  /// (data sets for the other loaders, data sets loaded here): with "loadScanlines" and
  /// "loadCartesian" both off everything goes to the others; else the data sets with volume
  /// data are loaded here and, with "loadScreencapture", also left to the others for their
  /// screen capture. Null entries are dropped.
  std::pair<Datasets, Datasets> selectDatasets(const Datasets& datasets) const override;
  /// The beam-space sets ("loadScanlines") and then the Cartesian sets ("loadCartesian"). The
  /// progress shows one task "Loading dataset": the beam-space loading takes its first part
  /// (all of it without conversion, else half), the conversions share the rest in equal parts.
  OwningDataList loadFromDataset(DcmDataset& dataset, Dicom::ErrorRecorder* errors, Progress* progress) const override;
  /// "Ultrasound GE Vivid 3D".
  std::string displayName() const override;

  /// The beam-space image sets of every simplex movie with 3D frames and complete parameters;
  /// others are skipped with a message. Empty (and logged) for a data set without volume data.
  std::vector<std::unique_ptr<SharedImageSet>> loadScanlineImages(DcmDataset& dataset, Progress* progress) const;

  /// Whether a simplex movie of the data set has a non-zero "ElevationWidth".
  static bool hasGeVividVolumeData(const DcmDataset& dataset);

  Parameter<bool> loadScreencapture{"loadScreencapture", false, this};
  Parameter<bool> loadScanlines{"loadScanlines", true, this};
  Parameter<bool> loadCartesian{"loadCartesian", false, this};
};

}  // namespace Velkaron::US
