#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

class TrackingSequence;

/// Reads and writes tracking files.
///
/// The SDK's own tracking files (save, loadSequence) hold one sequence with its times,
/// settings and tracker, in the text format of docs/file-format.md.
///
/// Pose CSV files (load) hold one pose per row in named columns.
///
/// Plain text tracking and time files written beside recordings (loadText, loadTimes) are streams of numbers separated by any white space; line breaks carry no meaning.
/// - A text tracking file holds records of 16 numbers, each a 4x4 pose row by row (the
///   translation is numbers 4, 8 and 12 of a record, counting from 1).
/// - A time file holds one number per record (or per video frame).
/// Numbers are decimal as C++ reads them ("12", "-0.5", "1e-3", "+2"); a token that is not a
/// finite number ends the file, with a warning in category "TrackingSequenceIO".
///
/// Only regular files are read, up to kMaxFileBytes: a folder, FIFO or device, or a larger
/// file, is refused before it is opened. The plain text readers warn and take it for a file
/// that cannot be opened; loadSequence and load throw.
///
/// As an IO algorithm (a reader, created on no data) it reads the file at its location into
/// one TrackingSequence (named after the file unless the file names it): an SDK tracking file (first word
/// "VelkaronTrackingSequence") with loadSequence, any other file as a text tracking file with
/// its time file beside it (loadText, timesPathFor). Status 0 with the sequence; 1 (logged at
/// level 4, category "TrackingSequenceIO") when the file cannot be read or holds no record,
/// and nothing is handed out.
class VELKARON_LIB_EXPORT TrackingSequenceIO : public IoAlgorithm {
public:
  TrackingSequenceIO();
  ~TrackingSequenceIO() override;

  /// Compatible only with no data (a reader).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  /// The sequence of the last compute (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// The largest tracking or time file read (256 MiB, some ten million records).
  static constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;
  /// The longest word the plain text readers take for a number; a longer one ends the file
  /// like any word that is not a number.
  static constexpr size_t kMaxNumberChars = 256;

  /// What loadText found.
  struct TextResult {
    bool opened = false;         ///< the tracking file could be opened
    int records = 0;             ///< samples appended to the sequence
    bool timesFromFile = false;  ///< at least one record, and every record took its time from the time file
  };

  /// Appends the records of text tracking file `trackingPath` to `sequence` as (pose, time,
  /// quality 1). A record's time is the next number of `timesPath` while it has numbers
  /// left, else the previous record's time + `timeStep` (the first record 0), so a file
  /// without times gives 0, step, 2 step, ... A missing time file is no error (empty path:
  /// none). A last record with fewer than 16 numbers is dropped with a warning; a time file
  /// with fewer times than records gives a warning too. Nothing is appended when the
  /// tracking file cannot be opened.
  static TextResult loadText(const std::string& trackingPath, const std::string& timesPath, TrackingSequence& sequence,
                             double timeStep = 0.1);

  /// Writes `sequence` to `path` (docs/file-format.md): name, tracker, calibration,
  /// registration, temporal offset and every sample's raw pose, time and quality, each number
  /// so that it reads back exactly. The file is replaced only once it is complete (see
  /// AtomicFileWriter). Throws std::runtime_error naming the file when it cannot be written.
  static void save(const TrackingSequence& sequence, const std::string& path);
  /// Writes the content save() puts in a file to `out`.
  static void write(const TrackingSequence& sequence, std::ostream& out);

  /// Whether `path` is a regular file of at most kMaxFileBytes whose first word (after a
  /// byte-order mark and blanks) is that of the files save() writes, "VelkaronTrackingSequence".
  /// Reads only the start of the file; false for one that cannot be opened.
  static bool isSequenceFile(const std::string& path);

  /// Reads a file written by save(). Throws std::runtime_error naming the file (and the line)
  /// when it cannot be opened, is not such a file, or holds a value or a sample count that
  /// does not read.
  static std::unique_ptr<TrackingSequence> loadSequence(const std::string& path);

  /// Appends the poses of pose CSV file `path` to `sequence` and returns how many.
  ///
  /// The file is comma-separated with '"' quoting; line `headerLine` (0: the first) names
  /// the columns; lines before it and blank lines are passed over; each further line is one
  /// sample. `poseColumns` names the six columns x, y, z, rx, ry, rz, in this order; the
  /// position is multiplied by `positionScale` to give millimetres (1000 for metres). The
  /// rotation (rx, ry, rz) is
  /// - with `rotationVector`: a rotation vector, the axis scaled by the angle (as robot
  ///   controllers report a tool's orientation);
  /// - otherwise: rotations about the fixed x, y and z axes as in Pose (R = Rz Ry Rx);
  /// its angles in degrees when `anglesInDegrees`, else in radians. The sample's time comes
  /// from column `timeColumn` as written in the file, its quality from `qualityColumn`;
  /// either may be empty (none). Other columns are ignored.
  ///
  /// Throws std::runtime_error naming the file (and line) when the file cannot be opened, a
  /// named column is missing, a row has too few or too many fields, or a used field is not
  /// a number; samples of the rows before stay appended.
  static int load(TrackingSequence& sequence, const std::string& path, const std::vector<std::string>& poseColumns,
                  const std::string& timeColumn, const std::string& qualityColumn, int headerLine,
                  bool anglesInDegrees, double positionScale, bool rotationVector);

  /// The numbers of a time file in order, up to its end or its first token that is not a
  /// number (warned about); none when the file cannot be opened.
  static std::optional<std::vector<double>> loadTimes(const std::string& path);

  /// The time file that belongs to text tracking file `trackingPath`: the path cut before
  /// the last "." of its file name (a dot in a folder name does not count) + "-TT.txt".
  static std::string timesPathFor(const std::string& trackingPath);

  /// Whether `path` may be opened as a tracking or time file: an existing regular file of at
  /// most kMaxFileBytes. A path that exists but is refused is warned about; a missing one
  /// (or an empty path) is not.
  static bool openable(const std::string& path);

  /// `token` as a finite number, as the readers above accept it; none otherwise.
  static std::optional<double> parseNumber(std::string_view token);

private:
  std::unique_ptr<TrackingSequence> readLocation() const;

  std::unique_ptr<TrackingSequence> m_read;
};

}  // namespace Velkaron
