#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/IoAlgorithm.h"
#include "us/UsExport.h"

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
///   name, for every tracking sequence k = 1, 2, ... (TrackingSequenceIO::write); characters
///   that a file name cannot hold ('/', '\', ':', '*', '?', '"', '<', '>', '|', control
///   characters) become '_', so a name never leads out of the folder;
/// - "Tracking-Sweep.txt": every frame's pose matrix(i) with its time (NaN without one), for
///   every sweep, whether it finds its poses by time or by frame;
/// - what the import reads back: "scan_geometry.txt" (the fan of a convex geometry and where it
///   sits, "FanOffsetX", "FanOffsetY", else depth and width; and "PixelSizeX", "PixelSizeY": the
///   frames' spacing in metres; plain decimals that read back exactly; a fan the import cannot
///   give back as it is, another kind or one opening upwards, is warned about, saying what comes
///   back and how far away),
///   "timestamps.csv" (the frame times, when the frames have them) and "poses.csv" (the frame poses as tool
///   poses, so that with the calibration the import sets they give matrix(i) again);
/// - "Sweep.mkv": the frames, losslessly (VideoIoAlgorithm::writeVideo).
/// The folder and these files are the export's targets at an OutputGate (filesToWrite), which
/// the export opens itself, so they are checked before any work also without a host's run. A
/// folder that holds files an import reads but the export would not replace (a recording's
/// "data.avi", image frames, CSV files other than the two above, "timestamps.csv" when the
/// sweep has no frame times and no earlier export wrote it) is refused there, naming them: the
/// import would read them back with the sweep's, and they may be another recording's.
/// The export replaces an earlier export in the folder whole: the earlier export's files this one
/// does not write (tracking files "Tracking<k>[-<tracker>].txt" in the tracking-file format of
/// other streams, "timestamps.csv" beside a "Tracking-Sweep.txt") are targets too, removed in the
/// commit that puts the new files in place. Other files (a user's notes) stay.
/// Every file is first written completely into a temporary beside it; only when all are,
/// they replace the old files together (inside a host's run, when that run succeeds), so a
/// failed or interrupted export leaves the previous export whole, and the folders it made are
/// removed again. A read-only file is kept (the export fails). Temporaries left by a killed
/// export are removed by the next export into the folder. A refusal or a file that cannot be
/// written is logged at level 4 naming the file and the status becomes 1.
///
/// Import (created on nothing) reads a recording folder (loadTimestampedPNGOrAVIUltrasound),
/// taking each frame's pose from "Tracking-Sweep.txt" when an export left one, unless the tool
/// poses of the folder's CSV file say otherwise (an edit, which wins, with a warning);
/// the sweep is named after the folder and all its frames are selected. Status 1, naming the
/// file, without "scan_geometry.txt" or when the loader fails.
///
/// Of the settings only "flip" has an effect (the sweep's property "topDown"); "skip",
/// "downsample" and "crop" are kept and written back for the host's IO panel.
class VELKARON_US_EXPORT FreehandUSFolderIoAlgorithm : public IoAlgorithm {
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
  std::string dataHandedOut() const override;
  /// An exporter's folder ("the setting location", made when missing; refused when it holds
  /// another recording's files, as above) and its files there; an importer writes none.
  std::vector<OutputGate::Target> filesToWrite() const override;

  /// Builds the sweep of a recording folder: the frames of "data.avi", else of "Sweep.mkv",
  /// else of the folder's image files (grey; colour frames are averaged; a video is refused
  /// beyond the frame and total limits of FFmpegHelper::VideoCapture); frame times from the
  /// CSV whose lower-cased name ends in "timestamps.csv" (one time per line, or rows "id,ts"
  /// with 1-based frame ids); one tracking sequence from the other CSV (robot tool poses:
  /// metres, rotation vectors in radians; TrackingSequenceIO::load); the spacing, a convex
  /// frame geometry and the calibration from "scan_geometry.txt" (metres, radians; a given
  /// pixel size sets the spacing and puts the fan where "FanOffsetX", "FanOffsetY" say, else its
  /// inner corners on the upper edge); the property "topDown" = flip. A "Tracking-Sweep.txt" of
  /// one pose per frame (what an export writes) is preferred to the tool-pose CSV: each frame
  /// takes its own pose, by time, or by frame where two frames share a time; one that does not
  /// read or holds another count of poses is passed over with a warning. Where the tool poses
  /// give a frame another pose beyond rounding, they win (framePosesOrEditedToolPoses). Without
  /// the CSVs frames get their index as time and
  /// identity poses, with a warning. A pose CSV that cannot be used (no pose columns, a
  /// value that is no number) is warned about naming it; the sequence keeps the poses read
  /// before the fault. The sweep becomes the output, replacing an earlier one.
  ///
  /// Entries are read as the format defines and each kind is warned about once, never
  /// silently (KeysGivenOnce words them): a scan-geometry name given more than once counts
  /// each time (the pixel size: its last line), other names are ignored (naming the nearest
  /// read one when close); frame-time rows naming no frame, and lines beyond the frames, are
  /// ignored; the last row of a frame sets its time; a pose CSV with only its header leaves
  /// the identity. Frames at one time, a frame timed before the frame in front of it and two
  /// poses at one time are warned about in the words of the tracked-sequence import
  /// (FrameTimeConflicts). A UTF-8 byte-order mark is passed over in every side file.
  ///
  /// Special files (FIFOs, devices, folders) and files beyond TrackingSequenceIO::kMaxFileBytes
  /// are not read: a frame-time file is then warned about and counts as empty, a scan
  /// geometry fails the import.
  ///
  /// Returns false, with a level-4 message naming the file, when no frames load, or a
  /// frame-time line (at most 4096 characters), a CSV row or a scan-geometry value is not a
  /// number; a scan geometry without a positive depth, angle span and width changes nothing
  /// but a given pixel size, and one whose angle span gives no positive radius changes
  /// nothing else with a warning.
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
  void readTracking(const std::string& posePath);
  /// The frame poses an export stores ("Tracking-Sweep.txt" at `path`); null when the file is
  /// not there, or, with a warning, when it does not read or does not hold one pose per frame.
  std::unique_ptr<TrackingSequence> readFramePoses(const std::string& path) const;
  /// The frame poses to place: `stored` (read from `storedPath`), unless the tool poses of
  /// `posePath` give a frame another pose beyond rounding (one of the two files was edited):
  /// then, with a warning naming both files, the frames and how to take the other, the tool
  /// poses win: as frame poses when they hold a row for each frame at its time (what an export
  /// writes; `framePosesPath` becomes `posePath`), else loaded into the sequence in use, to be
  /// found by time (null is returned). A pose file that cannot be used leaves `stored`, with a
  /// warning. Needs the calibration the scan geometry sets.
  std::unique_ptr<TrackingSequence> framePosesOrEditedToolPoses(std::unique_ptr<TrackingSequence> stored,
                                                                const std::string& storedPath,
                                                                const std::string& posePath,
                                                                std::string& framePosesPath);
  /// Fills the sequence in use with tool poses that give, with its calibration, each frame the
  /// pose `framePoses` stores for it; by frame time, or by frame where two frames share a time.
  void placeFramesAt(const TrackingSequence& framePoses);
  /// Warns of frame times and pose times that contradict each other (two at one time, a
  /// frame timed before the frame in front of it). With stored frame poses (`framePosesPath`)
  /// one warning says how the frames find them; the tool poses (`posePath`) are then not read.
  void warnOfContradictingTimes(const std::string& timesPath, const std::string& posePath,
                                const std::string& framePosesPath) const;
  bool applyScanGeometry(const std::string& path);

  std::unique_ptr<UltrasoundSweep> m_sweep;
  UltrasoundSweep* m_sweepToSave = nullptr;
};

}  // namespace Velkaron::US
