/*
 * Pairs the points of two sets by index and measures or fits the pairs. Names, selection and
 * positions stay in the point sets, so each query reads their current state and each edit goes to
 * both. selectedIndices() decides which pairs are in use; finitePairs() turns indices into two
 * parallel position lists, from which fitRigid() computes its matrix. The fit falls back from the
 * closed form to a line-based one when the points do not determine a full rotation.
 */
#include "sdk/reg/PointCorrespondences.h"

#include "sdk/core/LineFit.h"
#include "sdk/core/Math.h"
#include "sdk/lib/PointsOnData.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Velkaron {

namespace {

// An empty list gives the zero vector and avoids a division by zero.
Eigen::Vector3d centroidOf(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& p : points)
    sum += p;
  return points.empty() ? sum : Eigen::Vector3d(sum / double(points.size()));
}

// The smallest turn of the direction of `from` onto that of `to` (both non-zero). Opposite
// directions have no single smallest turn: half a turn about any axis across them serves.
// (Written out: Eigen's FromTwoVectors compiles an SVD for the opposite case.)
Eigen::Matrix3d smallestTurn(const Eigen::Vector3d& from, const Eigen::Vector3d& to) {
  const Eigen::Vector3d a = from.normalized(), b = to.normalized();
  const Eigen::Vector3d axis = a.cross(b);
  // The cross product of unit vectors has the sine as its length, and atan2 of sine and cosine
  // stays accurate near 0 and 180 degrees, where acos of the cosine would not. Turning x onto y
  // gives sine 1, cosine 0 and an angle of 90 degrees.
  const double sine = axis.norm(), cosine = a.dot(b);
  constexpr double parallel = 1e-12;
  if (sine > parallel)
    return Math::rotationMatrix(axis, std::atan2(sine, cosine));
  // Here the cross product is too short to give an axis, so the sign of the cosine tells equal
  // directions (no turn) from opposite ones (half a turn).
  return cosine > 0.0 ? Eigen::Matrix3d::Identity() : Math::rotationMatrix(a.unitOrthogonal(), std::numbers::pi);
}

// The fit when the rotation is not fully determined (see fitRigid): the smallest turn of one
// line onto the other, or none when either side has no direction, then the centroids' shift.
Eigen::Matrix4d fitWithoutFullRotation(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to) {
  Eigen::Vector3d fromCentre, fromDirection, toCentre, toDirection;
  Geometry::fitLine(from, fromCentre, fromDirection);
  Geometry::fitLine(to, toCentre, toDirection);
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  if (!fromDirection.isZero() && !toDirection.isZero()) {
    // Point the second line the way the pairs run along the first.
    double agreement = 0.0;
    // A fitted line has no preferred sense, so the sign is taken from the pairs. Points at x = 0
    // and 10, paired with points at y = 10 and 0, lie at -5 and 5 along +x but at 5 and -5 along
    // +y; the sum is -50, and the second direction flips to -y. Without this the fit could map the
    // points in reverse order.
    for (size_t i = 0; i < from.size(); ++i)
      agreement += (from[i] - fromCentre).dot(fromDirection) * (to[i] - toCentre).dot(toDirection);
    if (agreement < 0.0)
      toDirection = -toDirection;
    rotation = smallestTurn(fromDirection, toDirection);
  }
  Eigen::Matrix4d fit = Eigen::Matrix4d::Identity();
  fit.topLeftCorner<3, 3>() = rotation;
  // The rotation acts about the origin, so the shift is measured from the rotated centroid; the
  // first centroid then lands exactly on the second.
  fit.block<3, 1>(0, 3) = centroidOf(to) - rotation * centroidOf(from);
  return fit;
}

}  // namespace

PointCorrespondences::PointCorrespondences(PointsOnData& first, PointsOnData& second) : m_first(first), m_second(second) {
  // Both sets feed the one signal, so listeners need not know which side changed.
  for (PointsOnData* set : {&m_first, &m_second})
    set->signalPointsChanged.connect(this, [this] { signalCorrespondencesChanged.emitSignal(); });
}

PointCorrespondences::~PointCorrespondences() = default;

PointsOnData* PointCorrespondences::pointHandler(int i) const {
  if (i == 0)
    return &m_first;
  return i == 1 ? &m_second : nullptr;
}

size_t PointCorrespondences::size() const { return std::min(m_first.size(), m_second.size()); }

// Since size() is that of the smaller set, an index that passes here is valid in both sets.
void PointCorrespondences::checkIndex(size_t i, const char* operation) const {
  if (i >= size())
    throw std::out_of_range(fmt::format("PointCorrespondences::{}: correspondence {} does not exist ({} correspondences)",
                                        operation, i, size()));
}

std::string PointCorrespondences::name(size_t i) const {
  checkIndex(i, "name");
  return m_first.name(i).empty() ? m_second.name(i) : m_first.name(i);
}

void PointCorrespondences::setName(size_t i, const std::string& name) {
  checkIndex(i, "setName");
  m_first.setName(name, i);
  m_second.setName(name, i);
}

bool PointCorrespondences::isSelected(size_t i) const {
  checkIndex(i, "isSelected");
  // A pair with just one selected point is not in use; setSelected() brings both sides back into
  // agreement.
  return m_first.isSelected(i) && m_second.isSelected(i);
}

void PointCorrespondences::setSelected(size_t i, bool selected) {
  checkIndex(i, "setSelected");
  m_first.setSelected(i, selected);
  m_second.setSelected(i, selected);
}

std::vector<int> PointCorrespondences::selectedIndices() const {
  std::vector<int> indices;
  for (size_t i = 0; i < size(); ++i)
    if (isSelected(i))
      indices.push_back(int(i));
  return indices;
}

void PointCorrespondences::remove(size_t i) {
  checkIndex(i, "remove");
  m_first.removePoint(i);
  m_second.removePoint(i);
}

// Appends to both lists without clearing them and always adds to them together, so from[i] and
// to[i] stay a pair. Skipped pairs make the list positions differ from the correspondence indices.
void PointCorrespondences::finitePairs(const std::vector<int>& indices, std::vector<Eigen::Vector3d>& from,
                                       std::vector<Eigen::Vector3d>& to) const {
  for (int index : indices) {
    // Tested before the conversion to size_t, which would turn -1 into a huge number and put that
    // into the message.
    if (index < 0)
      throw std::out_of_range(fmt::format("PointCorrespondences::fitRigid: correspondence {} does not exist", index));
    checkIndex(size_t(index), "fitRigid");
    const Eigen::Vector3d& p = m_first.worldPoint(size_t(index));
    const Eigen::Vector3d& q = m_second.worldPoint(size_t(index));
    if (p.allFinite() && q.allFinite()) {
      from.push_back(p);
      to.push_back(q);
    }
  }
}

void PointCorrespondences::selectedPairs(std::vector<Eigen::Vector3d>& from, std::vector<Eigen::Vector3d>& to) const {
  from.clear();
  to.clear();
  finitePairs(selectedIndices(), from, to);
}

Eigen::Matrix4d PointCorrespondences::fitRigid(const std::vector<int>* indices, double* residual) const {
  std::vector<Eigen::Vector3d> from, to;
  finitePairs(indices ? *indices : selectedIndices(), from, to);
  Eigen::Matrix4d fit = Eigen::Matrix4d::Identity();
  if (!from.empty()) {
    // An empty result means that the rotation is not fully determined; the line-based fit then
    // takes over. Without pairs neither runs and the identity stands.
    const std::optional<Eigen::Matrix4d> full = Math::fitRigidTransform(from, to);
    fit = full ? *full : fitWithoutFullRotation(from, to);
  }
  // This is the plain mean of the remaining distances, not the root mean square that belongs to a
  // least-squares fit.
  if (residual) {
    double sum = 0.0;
    for (size_t i = 0; i < from.size(); ++i)
      sum += (Math::transformPointAffine(fit, from[i]) - to[i]).norm();
    *residual = from.empty() ? 0.0 : sum / double(from.size());
  }
  return fit;
}

// Two selected pairs with distances 3 and 4 and equal weights give a mean of 3.5 and a root mean
// square of sqrt(12.5), about 3.54.
double PointCorrespondences::computePairwiseDistances(int reduction, const std::vector<double>* weights) const {
  if (reduction != Mean && reduction != RootMeanSquare)
    throw std::invalid_argument(fmt::format("PointCorrespondences::computePairwiseDistances: unknown reduction {}", reduction));
  if (weights && weights->size() < size())
    throw std::invalid_argument(fmt::format(
        "PointCorrespondences::computePairwiseDistances: {} weights for {} correspondences", weights->size(), size()));
  double weightSum = 0.0, sum = 0.0;
  for (int i : selectedIndices()) {
    // Weights are looked up by correspondence index, not by position among the selected ones. The
    // checks below therefore cover just the weights of selected pairs.
    const double weight = weights ? (*weights)[size_t(i)] : 1.0;
    if (!std::isfinite(weight) || weight < 0.0)
      throw std::invalid_argument(
          fmt::format("PointCorrespondences::computePairwiseDistances: weight {} of correspondence {}", weight, i));
    const double distance = (m_first.worldPoint(size_t(i)) - m_second.worldPoint(size_t(i))).norm();
    // Skipped before its weight is added, so a pair without a finite distance does not pull the
    // result towards 0.
    if (!std::isfinite(distance))
      continue;
    weightSum += weight;
    sum += weight * (reduction == Mean ? distance : distance * distance);
  }
  if (!(weightSum > 0.0))
    return 0.0;
  return reduction == Mean ? sum / weightSum : std::sqrt(sum / weightSum);
}

}  // namespace Velkaron
