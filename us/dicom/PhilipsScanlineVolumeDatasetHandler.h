#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/dicom/DatasetHandler.h"
#include "us/UsExport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DcmDataset;
class DcmItem;

namespace Velkaron {
class Progress;
class SharedImageSet;
class VitalsDataComponent;
}  // namespace Velkaron

namespace Velkaron::US {

/// Loads the raw 3D data one ultrasound vendor keeps in private collections of its DICOM data
/// sets (see PrivateDataCollection.h): one 3D scan-line volume per acquired frame (unsigned
/// 8-bit, axis 0 the samples of a beam, axis 1 the beams of a plane, axis 2 the planes), with
/// the 3D fan geometry of private elements, optionally scan-converted into Cartesian volumes,
/// and the ECG recorded with them. Registered as a default dataset handler; shown as
/// "Ultrasound Philips".
///
/// Each frame is a zlib stream; its voxel byte count is the value of its header entry. The
/// volume dimensions are not stored: they are found on frame 0 from the periodicity of its
/// bytes (the strongest divisors of the byte count in the spectrum of its spectrum). Empty
/// border beams and planes of all volumes are cropped (never samples nearest the transducer)
/// and the planes flipped.
///
/// Messages go to category "US.DicomPhilips": warnings (level 3) for data that cannot be
/// read, which then yields no volumes (or, for the geometry and the ECG, volumes without
/// them); nothing is read outside its element and no frame is decompressed beyond
/// kMaxFrameBytes. What the header entries promise is bounded before anything is
/// decompressed: the dimension search holds about kSearchBytesPerVoxel per voxel of frame 0
/// (a few KB of zlib stream can promise tens of millions of voxels) and may take at most
/// kMaxSearchBytes, all volumes together at most kMaxVolumeBytes.
class VELKARON_US_EXPORT PhilipsScanlineVolumeDatasetHandler : public Dicom::DatasetHandler {
public:
  /// The first decompression buffer; it doubles while frame 0 does not fit.
  static constexpr size_t kInitialFrameBufferBytes = 8u << 20;
  /// The most one frame may decompress to: twice this would be refused (a bomb or damage).
  static constexpr size_t kMaxFrameBytes = 256u << 20;
  /// Memory of the dimension search per voxel of frame 0 (the signal, two spectra and the
  /// transform's buffers, in doubles), and the most it may take (about 19 million voxels).
  static constexpr uint64_t kSearchBytesPerVoxel = 56;
  static constexpr uint64_t kMaxSearchBytes = uint64_t(1) << 30;
  /// The most the volumes of one data set may take together.
  static constexpr uint64_t kMaxVolumeBytes = uint64_t(2) << 30;

  PhilipsScanlineVolumeDatasetHandler();
  ~PhilipsScanlineVolumeDatasetHandler() override;

  /// A data set with the private collection list (200D,3CF5) is loaded here, and also left
  /// to the ordinary loading when "loadScreencapture" is on or neither output is asked for;
  /// any other is left to the ordinary loading. Null entries are skipped.
  std::pair<Datasets, Datasets> selectDatasets(const Datasets& datasets) const override;
  /// Zero, one or two image sets (scan lines first, then Cartesian), each with the data set's
  /// tags and, when recorded, the ECG. The error recorder is not used.
  OwningDataList loadFromDataset(DcmDataset& dataset, Dicom::ErrorRecorder* errors, Progress* progress) const override;
  std::string displayName() const override { return "Ultrasound Philips"; }

  /// The scan-line volumes of the data set's 3D echo collection, or null (with a warning).
  std::unique_ptr<SharedImageSet> loadScanlines(DcmDataset& dataset, Progress* progress) const;
  /// The ECG collection as two series (kind Ecg: the samples, kind HeartRate: the value at
  /// payload byte 36, only where it changes and at the last entry), or null.
  std::unique_ptr<VitalsDataComponent> loadEcg(DcmDataset& dataset) const;
  /// The collection item of the given data type (exact text), or null.
  DcmItem* hasPrivateCollection(DcmDataset& dataset, const std::string& type) const;

  Parameter<bool> loadScreencapture{"loadScreencapture", false, this};
  Parameter<bool> loadScanlinesParam{"loadScanlines", true, this};
  Parameter<bool> loadCartesian{"loadCartesian", false, this};
};

}  // namespace Velkaron::US
