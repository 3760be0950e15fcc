/*
 * Searches for a small oriented box by local descent. compute() starts refine() from two frames,
 * and refine() turns two axes at a time about the third. Each candidate frame is measured against
 * the whole point list by boxAlong(), so the low and high of a Box belong to the axes stored with
 * them. The better result has its axes sorted and made right-handed, then goes into m_worldToBox
 * and m_extent, the only state that boxToWorld() reads or compute() leaves behind.
 */
#include "sdk/lib/FitBoundingBoxAlgorithm.h"

#include "sdk/core/PrincipalAxes.h"
#include "sdk/lib/PointCloud.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace Velkaron {

namespace {

using Axes = Eigen::Matrix3d;  // rows: the box axes in world coordinates

// Positive when the path o, a, b turns left, zero when the three are collinear: (0,0), (1,0),
// (1,1) gives 1 * 1 - 0 * 1 = 1.
double cross2(const Eigen::Vector2d& o, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return (a - o).x() * (b - o).y() - (a - o).y() * (b - o).x();
}

// Andrew's monotone chain; counter-clockwise, without collinear points.
std::vector<Eigen::Vector2d> convexHull(std::vector<Eigen::Vector2d> points) {
  // The chain needs this order, and std::unique needs it too because it removes only neighbouring
  // duplicates.
  std::sort(points.begin(), points.end(),
            [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y()); });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3)
    return points;
  std::vector<Eigen::Vector2d> hull(2 * points.size());
  size_t k = 0;
  for (const auto& p : points) {
    // Popping on zero as well drops the middle one of three collinear points.
    while (k >= 2 && cross2(hull[k - 2], hull[k - 1], p) <= 0)
      --k;
    hull[k++] = p;
  }
  // The last point already ends the lower chain, so the walk back begins at size() - 2. The bound
  // lower = k + 1 stops this pass from popping points of the lower chain.
  for (size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    const auto& p = points[i];
    while (k >= lower && cross2(hull[k - 2], hull[k - 1], p) <= 0)
      --k;
    hull[k++] = p;
  }
  // The walk back ends on points[0], which is already hull[0], so the repeated last entry is cut.
  // Collinear input leaves just its two end points.
  hull.resize(k - 1);
  return hull;
}

// The direction (unit 2D vector) of the first side of the smallest-area rectangle around the
// points: one side of that rectangle lies on an edge of their convex hull.
Eigen::Vector2d minimalRectangleDirection(const std::vector<Eigen::Vector2d>& points) {
  const std::vector<Eigen::Vector2d> hull = convexHull(points);
  // A single distinct point has no edge, and every direction fits it equally.
  if (hull.size() < 2)
    return Eigen::Vector2d::UnitX();
  double bestArea = std::numeric_limits<double>::infinity();
  Eigen::Vector2d best = Eigen::Vector2d::UnitX();
  for (size_t i = 0; i < hull.size(); ++i) {
    const Eigen::Vector2d edge = hull[(i + 1) % hull.size()] - hull[i];
    if (edge.norm() == 0)
      continue;
    const Eigen::Vector2d u = edge.normalized();
    const Eigen::Vector2d v(-u.y(), u.x());
    double minU = std::numeric_limits<double>::infinity(), maxU = -minU, minV = minU, maxV = -minU;
    // The hull is enough here, since the extremes along any direction are reached at hull corners.
    for (const auto& p : hull) {
      minU = std::min(minU, p.dot(u));
      maxU = std::max(maxU, p.dot(u));
      minV = std::min(minV, p.dot(v));
      maxV = std::max(maxV, p.dot(v));
    }
    const double area = (maxU - minU) * (maxV - minV);
    if (area < bestArea) {
      bestArea = area;
      best = u;
    }
  }
  return best;
}

// The corners low and high are coordinates along the rows of axes, not world positions.
struct Box {
  Axes axes;
  Eigen::Vector3d low, high;
  double volume() const { return (high - low).prod(); }
  // Each pair of opposite faces counts once, giving half the full area, which ranks boxes the same
  // way: sides 1, 2, 3 give 2 + 6 + 3 = 11.
  double surface() const {
    const Eigen::Vector3d e = high - low;
    return e.x() * e.y() + e.y() * e.z() + e.z() * e.x();
  }
  // Smaller volume; for flat sets (equal volumes, 0) the smaller surface decides.
  bool betterThan(const Box& other) const {
    // The relative margin keeps rounding noise from counting as an improvement and prolonging
    // refine().
    constexpr double tolerance = 1e-12;
    if (volume() < other.volume() * (1 - tolerance))
      return true;
    return volume() <= other.volume() * (1 + tolerance) && surface() < other.surface() * (1 - tolerance);
  }
};

// The bounds start inverted so that the first point sets both. With no points they would stay
// infinite, so compute() returns before this for an empty cloud.
Box boxAlong(const Axes& axes, const std::vector<Eigen::Vector3d>& points) {
  Box box{axes, Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()),
          Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity())};
  for (const auto& p : points) {
    const Eigen::Vector3d q = axes * p;
    box.low = box.low.cwiseMin(q);
    box.high = box.high.cwiseMax(q);
  }
  return box;
}

// Alternately replaces, for each axis, the two others by the minimal rectangle of the points
// seen along it, while the volume shrinks.
Box refine(Axes axes, const std::vector<Eigen::Vector3d>& points) {
  // The best box is replaced only by a better one, so the result is never worse than the starting
  // frame.
  Box best = boxAlong(axes, points);
  for (int round = 0; round < 32; ++round) {
    bool improved = false;
    for (int a = 0; a < 3; ++a) {
      const int b = (a + 1) % 3, c = (a + 2) % 3;
      // Taken from best.axes rather than the starting axes, so a turn accepted for one axis is the
      // base for the next.
      const Eigen::Vector3d ub = best.axes.row(b), uc = best.axes.row(c);
      std::vector<Eigen::Vector2d> projected;
      projected.reserve(points.size());
      for (const auto& p : points)
        projected.emplace_back(p.dot(ub), p.dot(uc));
      const Eigen::Vector2d d = minimalRectangleDirection(projected);
      Axes candidate = best.axes;
      // The direction d is given in the (ub, uc) plane, so this turns both axes about axis a by
      // the same angle and keeps them perpendicular. For d = (0, 1), b becomes uc and c becomes
      // -ub. Normalizing stops length errors from building up over the rounds.
      candidate.row(b) = (d.x() * ub + d.y() * uc).normalized();
      candidate.row(c) = (-d.y() * ub + d.x() * uc).normalized();
      const Box box = boxAlong(candidate, points);
      if (box.betterThan(best)) {
        best = box;
        improved = true;
      }
    }
    if (!improved)
      break;
  }
  return best;
}

}  // namespace

FitBoundingBoxAlgorithm::FitBoundingBoxAlgorithm(const PointCloud& points) : m_points(points) {}

Eigen::Matrix4d FitBoundingBoxAlgorithm::boxToWorld() const {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  // For a rigid transform the inverse is the transposed rotation and the translation -R^T * t.
  // This holds only while the rotation rows are orthonormal, and the next line reads the block
  // written here.
  inverse.topLeftCorner<3, 3>() = m_worldToBox.topLeftCorner<3, 3>().transpose();
  inverse.topRightCorner<3, 1>() = -inverse.topLeftCorner<3, 3>() * m_worldToBox.topRightCorner<3, 1>();
  return inverse;
}

void FitBoundingBoxAlgorithm::compute() {
  // Cleared first, so an empty cloud does not leave the box of an earlier run in place.
  m_worldToBox.setIdentity();
  m_extent.setZero();
  const std::vector<Eigen::Vector3d>& points = m_points.points();
  if (points.empty()) {
    setStatus(IncompleteInput);
    return;
  }
  Eigen::Vector3d centroid;
  std::array<Eigen::Vector3d, 3> principal;
  Geometry::fitAxesPCA(points, centroid, principal);
  Axes pca;
  for (int i = 0; i < 3; ++i)
    pca.row(i) = principal[static_cast<size_t>(i)].transpose();
  // Two starts: the principal axes find elongated sets, the world axes sets that are already
  // aligned (where the principal axes of symmetric shapes are arbitrary).
  Box box = refine(pca, points);
  if (const Box aligned = refine(Axes::Identity(), points); aligned.betterThan(box))
    box = aligned;

  // Longest side first; a right-handed frame.
  const Eigen::Vector3d sides = box.high - box.low;
  std::array<int, 3> order{0, 1, 2};
  // Sides (2, 5, 3) give the order (1, 2, 0); equal sides keep their relative order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sides[a] > sides[b]; });
  Axes rotation;
  Eigen::Vector3d low, high;
  for (int i = 0; i < 3; ++i) {
    rotation.row(i) = box.axes.row(order[static_cast<size_t>(i)]);
    low[i] = box.low[order[static_cast<size_t>(i)]];
    high[i] = box.high[order[static_cast<size_t>(i)]];
  }
  // Reordering can mirror the frame. Flipping the third axis negates its coordinates and exchanges
  // its ends, so the range [1, 4] becomes [-4, -1] and the side length stays 3.
  if (rotation.determinant() < 0) {
    rotation.row(2) *= -1;
    std::swap(low[2], high[2]);
    low[2] *= -1;
    high[2] *= -1;
  }
  const Eigen::Vector3d centreInBox = (low + high) / 2;
  m_worldToBox.topLeftCorner<3, 3>() = rotation;
  // The centre is already in rotated coordinates, so it is subtracted after the rotation without
  // being transformed again.
  m_worldToBox.topRightCorner<3, 1>() = -centreInBox;
  m_extent = high - low;
  setStatus(Success);
}

}  // namespace Velkaron
