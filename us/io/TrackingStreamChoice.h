#pragma once

#include "us/UsExport.h"

#include <optional>
#include <string>

namespace Velkaron {
class TrackedSharedImageSet;
class TrackingSequence;
}  // namespace Velkaron

namespace Velkaron::US {

/// Which of a recording's tracking streams a sweep uses.
///
/// A recording often holds more than the probe's stream: constant transforms (an image crop,
/// a fixed reference), a reference on the patient, a stylus that was out of view. Asked for
/// a stream by name, the stream of that tracker is taken. Otherwise the probe's moving
/// stream is: a stream whose poses change is always preferred to a constant one, among the
/// moving ones a stream with valid samples to one whose every sample is invalid, and then a
/// tracker named after the probe; the first stream wins what remains.
class VELKARON_US_EXPORT TrackingStreamChoice {
public:
  /// Chooses among the streams of `set`; `requested` names a tracker (empty: choose by
  /// motion). The "Transform" ending of sequence-file tracker names may be left out.
  TrackingStreamChoice(const TrackedSharedImageSet& set, const std::string& requested);

  /// The chosen stream's index; none when `requested` names no stream (error() says so) or
  /// the set has no stream.
  std::optional<int> index() const { return m_index; }
  /// Why the choice failed; empty when it did not.
  const std::string& error() const { return m_error; }
  /// One line saying which stream was chosen and why, for the log.
  const std::string& reason() const { return m_reason; }

  /// True when the stream's poses change: some raw pose differs from the first.
  static bool moves(const TrackingSequence& stream);

private:
  void chooseByName(const TrackedSharedImageSet& set, const std::string& requested);
  void chooseByMotion(const TrackedSharedImageSet& set);

  std::optional<int> m_index;
  std::string m_error;
  std::string m_reason;
};

}  // namespace Velkaron::US
