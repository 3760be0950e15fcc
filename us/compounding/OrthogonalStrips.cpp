/*
 * Turns frame rectangles and a slice plane into strips that can be filled between neighbouring
 * frames. intersect cuts the selected frames and stores one line for each frame that is properly
 * cut; strips then pairs consecutive lines and drops the pairs its rules forbid. Both rely on the
 * layout of Lines: line q has its ends at 2q and 2q + 1 in points and texCoords, and its frame at
 * q in frames.
 */
#include "us/compounding/OrthogonalStrips.h"

#include "sdk/core/Slice.h"
#include "sdk/lib/Selection.h"

#include <algorithm>
#include <cstdlib>

namespace Velkaron::US {

namespace {

/// The frame coordinate of the point at t on edge `edge` (from corner edge to corner edge + 1).
Eigen::Vector2d edgeTexCoord(int edge, double t) {
  // The edges run round the unit square, so t counts backwards on edges 2 and 3: t = 0.25 on edge
  // 2 gives (0.75, 1).
  switch (edge) {
    case 0:
      return {t, 0.0};
    case 1:
      return {1.0, t};
    case 2:
      return {1.0 - t, 1.0};
    default:
      return {0.0, 1.0 - t};
  }
}

}  // namespace

void OrthogonalStrips::Lines::clear() {
  points.clear();
  texCoords.clear();
  frames.clear();
}

void OrthogonalStrips::intersect(const std::vector<FourCorners>& corners, const Selection& selection,
                                 const Slice& slice, Lines& lines) {
  lines.clear();
  const int n = static_cast<int>(corners.size());
  const int first = selection.isNone() ? 0 : selection.firstSelected();
  // Clamped to the corners at hand, since a selection can reach past them; without corners last is
  // -1 and the loop does not run.
  const int last = selection.isNone() ? n - 1 : std::min(selection.lastSelected(), n - 1);
  Eigen::Vector3d previousDirection = Eigen::Vector3d::Zero();
  for (int i = std::max(first, 0); i <= last; ++i) {
    if (!selection.isSelected(i, Selection::NonePolicy::All))
      continue;
    const FourCorners& c = corners[static_cast<size_t>(i)];
    int found = 0;
    Eigen::Vector3d a, b;
    Eigen::Vector2d ta, tb;
    for (int edge = 0; edge < 4 && found < 2; ++edge) {
      Eigen::Vector3d point;
      double t = 0.0;
      if (!slice.intersect(c[edge], c[(edge + 1) % 4], point, t))
        continue;
      if (found == 0) {
        a = point;
        ta = edgeTexCoord(edge, t);
        found = 1;
      } else if (point != a) {  // the plane through a corner meets two edges there
        b = point;
        tb = edgeTexCoord(edge, t);
        found = 2;
      }
    }
    if (found < 2)
      continue;
    const Eigen::Vector3d d = b - a;
    // Each line is compared with the previous one as stored, not as found, which carries one
    // orientation through the list. After (1, 0, 0), a line along (-0.9, 0.1, 0) has a negative
    // dot product and is stored from b to a.
    if (!lines.frames.empty() && d.dot(previousDirection) < 0.0) {
      lines.points.insert(lines.points.end(), {b, a});
      lines.texCoords.insert(lines.texCoords.end(), {tb, ta});
      previousDirection = -d;
    } else {
      lines.points.insert(lines.points.end(), {a, b});
      lines.texCoords.insert(lines.texCoords.end(), {ta, tb});
      previousDirection = d;
    }
    lines.frames.push_back(i);
  }
}

void OrthogonalStrips::strips(const Lines& lines, const Rules& rules, std::vector<Strip>& strips) {
  strips.clear();
  const auto& p = lines.points;
  const auto& tc = lines.texCoords;
  const size_t m = p.size();
  const std::vector<int> none;
  const std::vector<int>& boundaries = rules.sweepBoundaries ? *rules.sweepBoundaries : none;
  size_t boundary = 0;
  for (size_t q = 0; m >= 4 && q + 1 < m / 2; ++q) {
    const int f = lines.frames[q];
    const int g = lines.frames[q + 1];
    // Frames of two joined sweeps are never connected, also when the last frame of the
    // first sweep is not cut by the plane.
    while (boundary < boundaries.size() && boundaries[boundary] < f)
      ++boundary;
    // With a boundary at 9, the pairs 9 to 10 and 8 to 12 are both skipped, while 8 to 9 is kept.
    // The index only moves forward, which needs frames in ascending order.
    if (boundary < boundaries.size() && boundaries[boundary] < g)
      continue;
    const bool tooFar = (p[2 * q + 2] - p[2 * q]).norm() > rules.maxDistance ||
                        (p[2 * q + 3] - p[2 * q + 1]).norm() > rules.maxDistance;
    if (tooFar && !(rules.automaticMaxDistance && std::abs(g - f) <= 1))
      continue;
    strips.push_back(Strip{f, g, p[2 * q], p[2 * q + 1], p[2 * q + 2], p[2 * q + 3], tc[2 * q], tc[2 * q + 1],
                           tc[2 * q + 2], tc[2 * q + 3]});
  }
}

}  // namespace Velkaron::US
