#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Velkaron {
class Data;
class Progress;
}  // namespace Velkaron

namespace Velkaron::US {

/// The hybrid simulation's geometry test shows where its outer scan lines run: line
/// annotations in the main window, tied to the label map and drawn in the views that show it,
/// so the user sees whether the traced fan lies where the frame does.
class VELKARON_US_EXPORT HybridGeometryTestLines {
public:
  using Segment = std::pair<Eigen::Vector3d, Eigen::Vector3d>;

  /// Adds one line annotation per segment (start and end in world millimetres) to the
  /// annotation model of the main window whose progress sink is `sink`. False, and nothing
  /// drawn, when `sink` is no main window's (the command line, tests without a window).
  static bool add(const Progress* sink, Data* parent, const std::vector<Segment>& segments);
};

}  // namespace Velkaron::US
