#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/IoAlgorithm.h"

#include <memory>
#include <string>

namespace Velkaron {
class TrackingSequence;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Moves a freehand sweep between the host and a folder (the location).
///
/// Export (created on a sweep) writes into the folder, creating it when missing:
/// - "Tracking<k>.txt", or "Tracking<k>-<tracker name>.txt" when the sequence's tracker has a
///   name, for every tracking sequence k = 1, 2, ... (TrackingSequenceIO::save); characters
///   that a file name cannot hold ('/', '\', ':', '*', '?', '"', '<', '>', '|', control
///   characters) become '_', so a name never leads out of the folder;
/// - "Tracking-Sweep.txt": every frame's pose matrix(i) with its time, when the sweep has
///   frame times, uses them, and its current sequence has times;
/// - "Sweep.mkv": the frames, losslessly (VideoIoAlgorithm).
/// A file that cannot be written is logged at level 4 naming it and the status becomes 1;
/// the other files are still written.
///
/// Import (created on nothing) reads a recording folder (loadTimestampedPNGOrAVIUltrasound);
/// the sweep is named after the folder and all its frames are selected. Status 1 without
/// "scan_geometry.txt" (silently) or when the loader fails.
///
/// Of the settings only "flip" has an effect (the sweep's property "topDown"); "skip",
/// "downsample" and "crop" are kept and written back for the host's IO panel.
class FreehandUSFolderIoAlgorithm : public IoAlgorithm {
public:
  /// An exporter of `sweepToSave` (not owned), or an importer without one.
  explicit FreehandUSFolderIoAlgorithm(UltrasoundSweep* sweepToSave = nullptr);
  ~FreehandUSFolderIoAlgorithm() override;

  /// No data: an importer; exactly one 2D ultrasound image set that is a sweep: an
  /// exporter of it; anything else is not compatible.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;

  /// Exports or imports, by the mode.
  void compute() override;
  /// The imported sweep (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;

  /// Builds the sweep of a recording folder: the frames of "data.avi" or, without it, of
  /// the folder's image files (grey; colour frames are averaged); frame times from the CSV
  /// whose lower-cased name ends in "timestamps.csv" (one time per line, or rows "id,ts"
  /// with 1-based frame ids); one tracking sequence from the other CSV (robot tool poses:
  /// metres, rotation vectors in radians; TrackingSequenceIO::load); the spacing, a convex
  /// frame geometry and the calibration from "scan_geometry.txt" (metres, radians); the
  /// property "topDown" = flip. Without the CSVs frames get their index as time and
  /// identity poses, with a warning. The sweep becomes the output, replacing an earlier one.
  ///
  /// Returns false, with a level-4 message naming the file, when no frames load, or a
  /// frame-time line, a CSV row or a scan-geometry value is not a number; a scan geometry
  /// without a positive depth, angle span and width changes nothing, and one whose angle
  /// span gives no positive radius changes nothing with a warning.
  bool loadTimestampedPNGOrAVIUltrasound(const std::string& folder);

  Parameter<int> skip{"skip", 0, this};
  Parameter<bool> downsample{"downsample", false, this};
  Parameter<bool> flip{"flip", true, this};
  Parameter<bool> crop{"crop", true, this};

private:
  void exportSweep();
  void importFolder();
  bool loadFrames(const std::string& folder);
  void convertFramesToGrayscale();
  bool readFrameTimes(const std::string& path);
  bool readTracking(const std::string& posePath);
  bool applyScanGeometry(const std::string& path);
  /// Saves one tracking file; a failure is logged and makes the status 1.
  void saveTrackingFile(const TrackingSequence& sequence, const std::string& path);

  std::unique_ptr<UltrasoundSweep> m_sweep;
  UltrasoundSweep* m_sweepToSave = nullptr;
};

}  // namespace Velkaron::US
