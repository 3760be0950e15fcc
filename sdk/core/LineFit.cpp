/*
 * Fits lines to points in two ways. The robust 2D fit tries lines through pairs of points, keeps
 * the one with the most points within the threshold, and refines it by least squares on those
 * points. The 3D fit uses all points at once and takes their first principal axis. Both clear
 * their outputs first, so a failed fit never leaves a caller's old values behind.
 */
#include "sdk/core/LineFit.h"

#include "sdk/core/PrincipalAxes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace Velkaron::Geometry {

namespace LineFitDetail {

// The normalised line through two points; false when they coincide.
bool lineThrough(const Eigen::Vector2d& p, const Eigen::Vector2d& q, Eigen::Vector3d& line) {
  const Eigen::Vector2d d = q - p;
  const double length = d.norm();
  // Written as a negation so that a NaN length is rejected along with zero.
  if (!(length > 0.0))
    return false;
  const Eigen::Vector2d normal(-d.y() / length, d.x() / length);
  // For p = (0, 2) and q = (3, 2) the normal is (0, 1) and the line (0, 1, -2), that is y = 2.
  line = Eigen::Vector3d(normal.x(), normal.y(), -normal.dot(p));
  return true;
}

double distance(const Eigen::Vector3d& line, const Eigen::Vector2d& p) {
  // This is a distance only because the lines built here have a unit normal (a, b).
  return std::abs(line.x() * p.x() + line.y() * p.y() + line.z());
}

std::vector<int> inliersOf(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector3d& line, double threshold) {
  std::vector<int> found;
  for (int i = 0; i < static_cast<int>(points.size()); ++i)
    if (distance(line, points[i]) <= threshold)
      found.push_back(i);
  return found;
}

// Total least squares: the line through the centroid along the direction of largest spread.
bool leastSquaresLine(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& subset,
                      Eigen::Vector3d& line) {
  if (subset.size() < 2)
    return false;
  Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
  for (int i : subset)
    centroid += points[i];
  centroid /= static_cast<double>(subset.size());
  // Left as a sum, not divided by the count: scaling does not change the direction of largest
  // spread.
  Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();
  for (int i : subset) {
    const Eigen::Vector2d d = points[i] - centroid;
    covariance += d * d.transpose();
  }
  if (!(covariance.trace() > 0.0))
    return false;
  // The normal is across the direction of largest spread.
  const Eigen::Vector2d direction = principalDirection(covariance);
  const Eigen::Vector2d normal(-direction.y(), direction.x());
  line = Eigen::Vector3d(normal.x(), normal.y(), -normal.dot(centroid));
  return true;
}

double rootMeanSquare(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& subset,
                      const Eigen::Vector3d& line) {
  double sum = 0.0;
  for (int i : subset)
    sum += distance(line, points[i]) * distance(line, points[i]);
  return subset.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(subset.size()));
}

}  // namespace LineFitDetail

double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line, std::vector<int>& inliers,
                     double threshold, uint32_t seed) {
  using namespace LineFitDetail;
  line = Eigen::Vector3d::Zero();
  inliers.clear();
  const int n = static_cast<int>(points.size());
  if (n < 2)
    return std::numeric_limits<double>::infinity();

  // Enough draws that a line through two inliers is found with near certainty even when a
  // third of the points are outliers; all pairs when there are few points.
  const long pairs = static_cast<long>(n) * (n - 1) / 2;
  // 20 points have 190 pairs and all are tried; 21 points have 210, so 200 random draws are made
  // instead.
  const long draws = std::min<long>(pairs, 200);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(0, n - 1);
  Eigen::Vector3d best = Eigen::Vector3d::Zero();
  std::vector<int> bestInliers;
  double bestError = std::numeric_limits<double>::infinity();
  for (long k = 0; k < draws; ++k) {
    int i = 0;
    int j = 1;
    if (draws < pairs) {
      i = pick(random);
      j = pick(random);
    } else {
      // Every pair once, in order: pair k of the triangle i < j.
      long rest = k;
      i = 0;
      // Skips whole rows of the triangle, where row i holds n - 1 - i pairs. For n = 4 and k = 4,
      // row 0 takes 3, leaving rest = 1 in row 1, so the pair is (1, 3).
      while (rest >= n - 1 - i) {
        rest -= n - 1 - i;
        ++i;
      }
      j = i + 1 + static_cast<int>(rest);
    }
    Eigen::Vector3d candidate;
    // Random draws may pick one index twice or two coinciding points; such a draw is used up, not
    // repeated.
    if (i == j || !lineThrough(points[i], points[j], candidate))
      continue;
    std::vector<int> found = inliersOf(points, candidate, threshold);
    const double error = rootMeanSquare(points, found, candidate);
    // More inliers win; the error only decides between equal counts, and on a full tie the earlier
    // candidate stays.
    if (found.size() > bestInliers.size() || (found.size() == bestInliers.size() && error < bestError)) {
      best = candidate;
      bestInliers = std::move(found);
      bestError = error;
    }
  }
  // A negative threshold, for example, accepts no point; the outputs then stay as cleared at the
  // start.
  if (bestInliers.size() < 2)
    return std::numeric_limits<double>::infinity();

  // Refine on the inliers, a few rounds while the refined line keeps at least as many.
  for (int round = 0; round < 3; ++round) {
    Eigen::Vector3d refined;
    if (!leastSquaresLine(points, bestInliers, refined))
      break;
    std::vector<int> refinedInliers = inliersOf(points, refined, threshold);
    // Least squares minimises the squared distances, not the number of points left out, so a
    // refined line can lose inliers. The previous line and its own inliers are then kept together.
    if (refinedInliers.size() < bestInliers.size())
      break;
    // Compared before the move below empties `refinedInliers`. Both lists are in ascending order,
    // so equal lists mean equal sets, and another round would only repeat the same fit.
    const bool unchanged = refinedInliers == bestInliers;
    best = refined;
    bestInliers = std::move(refinedInliers);
    if (unchanged)
      break;
  }
  line = best;
  inliers = std::move(bestInliers);
  return rootMeanSquare(points, inliers, line);
}

double fitLine(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point, Eigen::Vector3d& direction) {
  point = direction = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& p : points)
    if (!p.allFinite())
      return std::numeric_limits<double>::infinity();
  std::array<Eigen::Vector3d, 3> axes;
  Eigen::Vector3d variances;
  fitAxesPCA(points, point, axes, &variances);
  if (points.size() < 2 || !(variances[0] > 0.0))
    return 0.0;
  direction = axes[0];
  // The spread across the line is what the two other axes hold: variances 9, 0.03 and 0.01 give
  // sqrt(0.04) = 0.2. The clamp keeps a slightly negative rounding result out of the square root.
  return std::sqrt(std::max(0.0, variances[1] + variances[2]));
}

}  // namespace Velkaron::Geometry
