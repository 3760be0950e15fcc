#pragma once

#include "sdk/core/Configurable.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron {
class TrackerID;
}

namespace Velkaron::US {

/// Key of a stored probe calibration: the probe's name (from the sweep's ultrasound
/// metadata) and the id of the tracker of its tracking stream. Either may be empty.
///
/// Keys are ordered by probe, then by tracker id (byte-wise), so probe "L1" with tracker
/// "2A" and probe "L12" with tracker "A" are two keys even though their texts run together.
class VELKARON_US_EXPORT ProbeTrackerPair : public Configurable {
public:
  ProbeTrackerPair() = default;
  /// `tracker` is taken as the tracker's id.
  ProbeTrackerPair(std::string probe, std::string tracker);
  ProbeTrackerPair(std::string probe, const TrackerID& id);
  ProbeTrackerPair(const ProbeTrackerPair& other);
  ProbeTrackerPair& operator=(const ProbeTrackerPair& other);
  ~ProbeTrackerPair() override;

  /// "" without probe, the probe without tracker, else "probe-tracker".
  std::string string() const;
  /// Inverse of string(): the text up to the first '-' is the probe, the rest the tracker.
  static ProbeTrackerPair fromString(const std::string& text);

  bool operator<(const ProbeTrackerPair& other) const;
  bool operator==(const ProbeTrackerPair& other) const;

  /// Reads a "ProbeTracker" block: "probe", then "trackerID" (or the older "tracker").
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  std::string probe;
  std::string trackerID;
};

}  // namespace Velkaron::US
