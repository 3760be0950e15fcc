#include "sdk/reg/ReportsRegistration.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

namespace Velkaron {

// Out of line, so that the class's type information lives in this library alone and the
// command line's dynamic_cast finds it in the plug-in's algorithms.
ReportsRegistration::~ReportsRegistration() = default;

std::string ReportsRegistration::overlapRefusal(const SharedImageSet& moving, const SharedImageSet& fixed) {
  const Geometry::AlignedBox a = moving.bounds(), b = fixed.bounds();
  if (a.intersects(b))
    return {};
  const auto box = [](const Geometry::AlignedBox& box) {
    return fmt::format("({:.0f}, {:.0f}, {:.0f}) to ({:.0f}, {:.0f}, {:.0f}) mm", box.min().x(), box.min().y(),
                       box.min().z(), box.max().x(), box.max().y(), box.max().z());
  };
  return fmt::format("'{}' ({}) and '{}' ({}) do not overlap in the world: there is nothing to compare, so nothing "
                     "was moved; place them on each other first (US.SweepPointCorr with landmarks, or without)",
                     moving.name(), a.isEmpty() ? std::string("no frames") : box(a), fixed.name(),
                     b.isEmpty() ? std::string("no frames") : box(b));
}

}  // namespace Velkaron
