#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

class TrackingSequence;

/// Reads tracking and time files written as plain text beside recordings.
///
/// Both are streams of numbers separated by any white space; line breaks carry no meaning.
/// - A text tracking file holds records of 16 numbers, each a 4x4 pose row by row (the
///   translation is numbers 4, 8 and 12 of a record, counting from 1).
/// - A time file holds one number per record (or per video frame).
/// Numbers are decimal as C++ reads them ("12", "-0.5", "1e-3", "+2"); a token that is not a
/// finite number ends the file, with a warning in category "TrackingSequenceIO".
class TrackingSequenceIO {
public:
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

  /// The numbers of a time file in order, up to its end or its first token that is not a
  /// number (warned about); none when the file cannot be opened.
  static std::optional<std::vector<double>> loadTimes(const std::string& path);

  /// The time file that belongs to text tracking file `trackingPath`: the path cut before
  /// the last "." of its file name (a dot in a folder name does not count) + "-TT.txt".
  static std::string timesPathFor(const std::string& trackingPath);

  /// `token` as a finite number, as the readers above accept it; none otherwise.
  static std::optional<double> parseNumber(std::string_view token);
};

}  // namespace Velkaron
