#pragma once

#include "us/UsExport.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron::US {

/// Times of a recording that contradict each other, in the one wording of every freehand
/// import: two frames (or two poses) recorded at one time cannot be told apart by time, and a
/// frame recorded before the frame in front of it is out of the order it was taken in.
///
/// Items are named by their index (0-based, as the sweep and the tracking number them); times
/// that are not finite (not given) take no part.
class VELKARON_US_EXPORT FrameTimeConflicts {
public:
  /// Two items at one time: the first such pair in time order, that time, and how many
  /// neighbours in time share their time.
  struct SharedTime {
    int first = 0;
    int second = 0;
    double time = 0.0;
    int pairs = 0;
  };
  /// An item whose time lies before that of the item in front of it: the first such, and how
  /// many there are.
  struct TimeBefore {
    int item = 0;
    double time = 0.0;
    double previousTime = 0.0;
    int count = 0;
  };

  static std::optional<SharedTime> firstSharedTime(const std::vector<double>& times);
  static std::optional<TimeBefore> firstTimeBeforePrevious(const std::vector<double>& times);

  /// "frames 10 and 11 (counted from 0) share the time 1.04 s", with " (3 pairs of frames share a time)" when
  /// there are more; `items` is the plural noun ("frames", "poses").
  static std::string text(const SharedTime& shared, std::string_view items = "frames");
  /// "frame 11 (counted from 0) has the time 0.96 s, before frame 10's 1 s", with " (3 frames have a time
  /// before the previous frame's)" when there are more; `item` is the noun ("frame").
  static std::string text(const TimeBefore& before, std::string_view item = "frame");

  /// The one warning of an import that holds each frame's own pose (`store` says where: "the
  /// file") about frame `times` that contradict each other; empty when none do. Two frames at
  /// one time cannot be told apart by time, so then every frame takes its stored pose by frame,
  /// and a frame timed before the frame in front of it is named in the same warning, which says
  /// that once. Without frames at one time such a frame still finds its own pose at its time.
  static std::string storedPosesText(const std::vector<double>& times, std::string_view store);
};

}  // namespace Velkaron::US
