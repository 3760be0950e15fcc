#pragma once

#include "us/UsExport.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron {
class Progress;
class TrackingSequence;
}  // namespace Velkaron

namespace Velkaron::US {

/// A sweep read from a tracked sequence metafile: a MetaImage (".mha" with the pixels inside,
/// ".mhd" with a separate data file) whose slices are the frames and whose header carries
/// per-frame tracking keys in front of the pixel data:
///
///     Seq_Frame0000_ProbeToTrackerTransform = 16 numbers, a 4x4 pose row by row
///     Seq_Frame0000_ProbeToTrackerTransformStatus = OK
///     Seq_Frame0000_Timestamp = 12.345
///
/// Each tracker (named by its field, "ProbeToTrackerTransform") becomes one tracking
/// sequence with one sample per frame. Trackers whose poses are all the identity carry no
/// tracking and are dropped. A probe tracked against a reference tracker
/// ("ProbeToTrackerTransform" and "ReferenceToTrackerTransform", the only two) is made
/// relative to the reference.
///
/// Nothing throws out of this class: problems are logged (empty category) and leave a
/// defined result, seen in the sweep's frames and tracking.
class VELKARON_US_EXPORT UltrasoundDataPlus : public UltrasoundSweep {
public:
  /// Stores the path and adds one empty tracking sequence. Reads nothing.
  explicit UltrasoundDataPlus(const std::string& path);
  ~UltrasoundDataPlus() override;

  const std::string& path() const { return m_path; }

  /// Reads the frames with the host's MetaImage reader (a single volume is split into one
  /// frame per slice) and then the tracking (loadTracking). The import options are accepted
  /// for the caller's sake and not used: the frames are taken as stored.
  void load(int skip, bool crop, int cropping, bool downsample, bool flip, Progress* progress);

  /// Replaces all tracking sequences by those of the file's per-frame header keys. Reads at
  /// most one sample per tracker and frame. A frame without a valid transform of a tracker
  /// (key missing, or fewer than 16 numbers) repeats that tracker's previous pose (the
  /// identity before the first) with quality 0, with a warning; such repeated poses never
  /// outnumber the transform lines of the file, and reading stops (with a warning) at the
  /// frame that would make them. When the file is no regular file (a FIFO or device is
  /// refused before it is opened, with a warning) or cannot be opened the tracking is left as
  /// it is.
  void loadTracking();

  /// 16 numbers separated by any white space, row by row. Entries that cannot be read stay
  /// those of the identity; `complete` (when given) tells whether all 16 were read.
  static Eigen::Matrix4d matrixFromString(const std::string& text, bool* complete = nullptr);

protected:
  /// Splits a scaled calibration of the first tracking sequence into the frame size (the
  /// pixel size is the length of its axes) and a rigid calibration whose origin is moved from
  /// the first pixel to the image centre. Does nothing for an identity calibration.
  void normalizeCalibration();
  /// With exactly the two trackers "ProbeToTrackerTransform" and
  /// "ReferenceToTrackerTransform" (in this order), makes the probe relative to the
  /// reference, placed where the tracker saw it at the first sample.
  void applyReferenceTracking();

private:
  /// Makes the single volume just read one frame per slice; false (and logged) when that fails.
  bool splitVolume();

  std::string m_path;
};

}  // namespace Velkaron::US
