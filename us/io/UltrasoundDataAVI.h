#pragma once

#include "us/UsExport.h"
#include "us/sweep/UltrasoundSweep.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Velkaron {
class Progress;
class TrackingSequence;
}  // namespace Velkaron

namespace Velkaron::US {

/// A sweep read from a recorded ultrasound video and the text files written beside it.
///
/// With "base" the video path cut before its last "." (the whole path without a dot):
/// - base + "-VT.txt": one frame time per video frame;
/// - base + ".txt": the default text tracking file (16 numbers per record, a 4x4 matrix row
///   by row), with T cut before its last "." + "-TT.txt" as the tracking-time file of a
///   text tracking file T;
/// - video path + ".ts" and the video path without its last 4 characters + ".txt": video
///   times and the multi-target (CAMP) tracking file.
///
/// Every side file is a stream of white-space separated tokens. Reading never throws:
/// problems are logged and leave a defined result (see load and the tracking readers).
class VELKARON_US_EXPORT UltrasoundDataAVI : public UltrasoundSweep {
public:
  /// How load() reads tracking.
  enum TrackingMode : int {
    TrackingText = 0,  ///< text tracking file(s)
    TrackingCAMP = 1,  ///< multi-target tracking file with video times
    TrackingAuto = 2,  ///< CAMP when the first line of base + ".txt" contains "Tracking", else text
  };

  explicit UltrasoundDataAVI(std::string videoPath);
  ~UltrasoundDataAVI() override;

  const std::string& videoPath() const { return m_videoPath; }

  /// Frames get 3 channels (RGB) when set, else 1 (grey). Default false.
  bool color() const { return m_color; }
  void setColor(bool color) { m_color = color; }

  int trackingMode() const { return m_trackingMode; }
  void setTrackingMode(int mode) { m_trackingMode = mode; }

  /// Crop c0..c3 applied to every frame when any value is non-zero: the frame keeps its
  /// size and starts at x = c0, y = c2 (c1 and c3 only decide whether cropping happens).
  const std::array<int, 4>& cropping() const { return m_cropping; }
  void setCropping(const std::array<int, 4>& cropping) { m_cropping = cropping; }

  /// Text tracking files joined by "?"; empty means base + ".txt".
  const std::string& trackingFiles() const { return m_trackingFiles; }
  void setTrackingFiles(std::string files) { m_trackingFiles = std::move(files); }

  /// Reads the frames (every frame whose index is a multiple of skip + 1), their times and
  /// then the tracking. sizeX/sizeY: the frame's physical width and height in millimetres
  /// (0: unknown, 0.342 mm per pixel is assumed). With `downsample` the frames are halved
  /// and their spacing doubled; with `flip` they are mirrored vertically. A video that
  /// cannot be opened logs "Failed to create video capture: " + reason and loads nothing.
  /// Tracking: by trackingMode(); the automatic choice reads the listed tracking files when
  /// there are any, else probes base + ".txt".
  void load(int skip, bool downsample, bool flip, double sizeX, double sizeY, Progress* progress = nullptr);

  /// Reads the text tracking files into one new sequence each (see trackingFiles()); the
  /// first file that cannot be opened ends the reading. Frames use the tracking by time when
  /// the file's records all have times and the frames have times; otherwise frames and
  /// records pair up by index, and after a load that skipped frames only every
  /// (skip + 1)-th record is kept, so that each frame keeps its own record.
  void loadTrackingText();
  /// Reads the multi-target tracking file with its video times and fixed calibration.
  void loadTrackingCAMP();

  /// Sets the frame times from a file of numbers, one per video frame (frames skipped by
  /// the last load() skip their number). Existing frame times are replaced, never added
  /// to. Returns false (frame times unchanged) when the file cannot be opened or holds
  /// fewer numbers than there are frames.
  bool getVideoTimestampsFromFile(const std::string& path);
  /// The target names of a CAMP tracking file, each once, in order of first appearance
  /// (at most the first 101 records are looked at). False when the file cannot be opened.
  bool getTargetNamesFromFile(const std::string& path, std::vector<std::string>& names);
  /// Appends the valid poses of `target` with their record time and quality.
  bool getTrackingDataFromFile(const std::string& path, const std::string& target, TrackingSequence& sequence);
  /// Appends inverse(reference pose) * target pose for every record where both are valid.
  bool getTrackingDataFromFileRelative(const std::string& path, const std::string& target,
                                       const std::string& reference, TrackingSequence& sequence);

private:
  std::string m_videoPath;
  bool m_color = false;
  int m_trackingMode = TrackingAuto;
  std::array<int, 4> m_cropping{0, 0, 0, 0};
  std::string m_trackingFiles;
  long long m_frameStride = 1;  ///< skip + 1 of the last load: video frames per kept frame
};

}  // namespace Velkaron::US
