#include "sdk/reg/MotionModel.h"

#include "sdk/core/Pose.h"

#include <Eigen/QR>
#include <unsupported/Eigen/LevenbergMarquardt>
#include <unsupported/Eigen/Splines>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

using SplineOfOneValue = Eigen::Spline<double, 1>;

// Position along the span of frame j of n.
double framePosition(int j, int n) { return n > 1 ? static_cast<double>(j) / (n - 1) : 0.0; }

// Rows: frames; columns: the six pose values.
Eigen::MatrixXd poseValuesOf(const std::vector<Eigen::Matrix4d>& matrices) {
  Eigen::MatrixXd values(static_cast<Eigen::Index>(matrices.size()), 6);
  for (size_t j = 0; j < matrices.size(); ++j) {
    const std::vector<double> v = Pose::matToEuler(matrices[j]);
    for (int c = 0; c < 6; ++c)
      values(static_cast<Eigen::Index>(j), c) = v[static_cast<size_t>(c)];
  }
  return values;
}

// Least-squares values of the carrying control points (rows) for the pose values of the
// frames, with the frames' weights of those points in `basisOfCarrying`.
Eigen::MatrixXd leastSquaresValues(const Eigen::MatrixXd& basisOfCarrying, const Eigen::MatrixXd& target) {
  if (basisOfCarrying.cols() == 0)
    return Eigen::MatrixXd(0, 6);
  return basisOfCarrying.colPivHouseholderQr().solve(target);
}

// Inner positions from free variables: the gaps between consecutive control points are
// exp(x_i - 1) and a last gap of 1, scaled to sum to 1, so the positions stay strictly
// ascending. The offset keeps even spacing away from x = 0, where the solver's first step,
// scaled by the norm of x, would vanish.
std::vector<double> positionsFromGaps(const Eigen::VectorXd& x) {
  std::vector<double> gaps(static_cast<size_t>(x.size()) + 1, 1.0);
  for (Eigen::Index i = 0; i < x.size(); ++i)
    gaps[static_cast<size_t>(i)] = std::exp(std::clamp(x[i] - 1.0, -30.0, 30.0));
  double total = 0.0;
  for (double g : gaps)
    total += g;
  std::vector<double> positions{0.0};
  double sum = 0.0;
  for (size_t i = 0; i + 1 < gaps.size(); ++i) {
    sum += gaps[i];
    positions.push_back(sum / total);
  }
  positions.push_back(1.0);
  return positions;
}

Eigen::VectorXd gapsFromPositions(const std::vector<double>& positions) {
  const size_t gapCount = positions.size() - 1;
  const double lastGap = positions[gapCount] - positions[gapCount - 1];
  Eigen::VectorXd x(static_cast<Eigen::Index>(gapCount - 1));
  for (size_t i = 0; i + 1 < gapCount; ++i)
    x[static_cast<Eigen::Index>(i)] = 1.0 + std::log((positions[i + 1] - positions[i]) / lastGap);
  return x;
}

}  // namespace

MotionModel::MotionModel(int numFrames) : m_numFrames(std::max(0, numFrames)) {
  resetPositions();
  numberOfControlPoints.signalValueChanged.connect([this](const int&) { resetPositions(); });
}

void MotionModel::resetPositions() {
  const int count = std::max(0, numberOfControlPoints.value());
  m_positions.clear();
  for (int k = 0; k < count; ++k)
    m_positions.push_back(count > 1 ? static_cast<double>(k) / (count - 1) : 0.0);
}

void MotionModel::setControlPointPositions(const std::vector<double>& positions) {
  const int count = std::max(0, numberOfControlPoints.value());
  if (static_cast<int>(positions.size()) != count)
    throw std::invalid_argument("MotionModel: " + std::to_string(positions.size()) + " positions given for " +
                                std::to_string(count) + " control points");
  for (size_t k = 0; k < positions.size(); ++k) {
    const bool inside = positions[k] >= 0.0 && positions[k] <= 1.0;
    if (!inside || (k > 0 && !(positions[k] > positions[k - 1])))
      throw std::invalid_argument("MotionModel: control-point positions must ascend strictly inside [0, 1]");
  }
  m_positions = positions;
}

std::vector<int> MotionModel::carryingPoints() const {
  const int count = static_cast<int>(m_positions.size());
  std::vector<int> points;
  for (int k = 0; k < count; ++k) {
    const bool first = k == 0, last = k == count - 1;
    if ((first && !firstPointHasParameters) || (last && !lastPointHasParameters))
      continue;
    points.push_back(k);
  }
  return points;
}

int MotionModel::numberOfParameters() const { return 6 * static_cast<int>(carryingPoints().size()); }

// Weight of control point k in frame j: the spline through the unit value at k and 0 at the
// other points (interpolation is linear in the values, so these weights give every spline).
Eigen::MatrixXd MotionModel::basis(const std::vector<double>& positions) const {
  const auto count = static_cast<Eigen::Index>(positions.size());
  Eigen::MatrixXd weights = Eigen::MatrixXd::Zero(m_numFrames, count);
  if (count == 1)
    weights.setOnes();
  if (count <= 1)
    return weights;
  const Eigen::Index degree = std::min<Eigen::Index>(3, count - 1);
  const SplineOfOneValue::KnotVectorType knots =
      Eigen::Map<const SplineOfOneValue::KnotVectorType>(positions.data(), count);
  for (Eigen::Index k = 0; k < count; ++k) {
    Eigen::Matrix<double, 1, Eigen::Dynamic> unit = Eigen::Matrix<double, 1, Eigen::Dynamic>::Zero(count);
    unit[k] = 1.0;
    const SplineOfOneValue spline =
        Eigen::SplineFitting<SplineOfOneValue>::Interpolate(unit, degree, knots);
    for (int j = 0; j < m_numFrames; ++j)
      weights(j, k) = spline(framePosition(j, m_numFrames))(0);
  }
  return weights;
}

// Control-point values (rows) of a parameter list: zeros for points that carry none.
Eigen::MatrixXd MotionModel::valuesOfParameters(const std::vector<double>& parameters) const {
  Eigen::MatrixXd values = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m_positions.size()), 6);
  const std::vector<int> carrying = carryingPoints();
  for (size_t i = 0; i < carrying.size(); ++i)
    for (int c = 0; c < 6; ++c) {
      const size_t index = 6 * i + static_cast<size_t>(c);
      values(carrying[i], c) = index < parameters.size() ? parameters[index] : 0.0;
    }
  return values;
}

std::vector<Eigen::Matrix4d> MotionModel::applyParameters(int n, const double* values) {
  const size_t given = values ? static_cast<size_t>(std::max(0, n)) : 0;
  m_parameters.assign(static_cast<size_t>(numberOfParameters()), 0.0);
  std::copy_n(values ? values : m_parameters.data(), std::min(given, m_parameters.size()), m_parameters.begin());
  const Eigen::MatrixXd frameValues = basis(m_positions) * valuesOfParameters(m_parameters);
  std::vector<Eigen::Matrix4d> poses;
  poses.reserve(static_cast<size_t>(m_numFrames));
  for (int j = 0; j < m_numFrames; ++j)
    poses.push_back(Pose::eulerToMat(Eigen::Vector3d(frameValues.row(j).head<3>()),
                                     Eigen::Vector3d(frameValues.row(j).tail<3>())));
  return poses;
}

namespace {

// Remaining error of the least-squares fit as a function of the inner positions.
struct PositionError : Eigen::DenseFunctor<double> {
  PositionError(const Eigen::MatrixXd& target, std::function<Eigen::MatrixXd(const std::vector<double>&)> basisOfCarrying,
                int inputCount)
    : Eigen::DenseFunctor<double>(inputCount, static_cast<int>(target.size())), target(target),
      basisOfCarrying(std::move(basisOfCarrying)) {}
  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& residual) const {
    const Eigen::MatrixXd b = basisOfCarrying(positionsFromGaps(x));
    const Eigen::MatrixXd difference = b * leastSquaresValues(b, target) - target;
    residual = Eigen::Map<const Eigen::VectorXd>(difference.data(), difference.size());
    return 0;
  }
  // Central differences with a fixed step: the variables are logarithms of gap ratios, near 0
  // at even spacing, where a step relative to the value would vanish.
  int df(const Eigen::VectorXd& x, Eigen::MatrixXd& jacobian) const {
    constexpr double step = 1e-6;
    jacobian.resize(values(), inputs());
    Eigen::VectorXd moved = x, above, below;
    for (Eigen::Index j = 0; j < x.size(); ++j) {
      moved[j] = x[j] + step;
      (*this)(moved, above);
      moved[j] = x[j] - step;
      (*this)(moved, below);
      moved[j] = x[j];
      jacobian.col(j) = (above - below) / (2 * step);
    }
    return 0;
  }
  const Eigen::MatrixXd& target;
  std::function<Eigen::MatrixXd(const std::vector<double>&)> basisOfCarrying;
};

}  // namespace

void MotionModel::fit(const std::vector<Eigen::Matrix4d>& matrices, bool optimize) {
  if (static_cast<int>(matrices.size()) != m_numFrames)
    throw std::invalid_argument("MotionModel::fit: " + std::to_string(matrices.size()) + " poses for " +
                                std::to_string(m_numFrames) + " frames");
  const Eigen::MatrixXd target = poseValuesOf(matrices);
  const std::vector<int> carrying = carryingPoints();
  auto basisOfCarrying = [this, &carrying](const std::vector<double>& positions) {
    const Eigen::MatrixXd all = basis(positions);
    Eigen::MatrixXd columns(all.rows(), static_cast<Eigen::Index>(carrying.size()));
    for (size_t i = 0; i < carrying.size(); ++i)
      columns.col(static_cast<Eigen::Index>(i)) = all.col(carrying[i]);
    return columns;
  };
  const int innerCount = static_cast<int>(m_positions.size()) - 2;
  if (optimize && innerCount > 0 && !carrying.empty() && target.size() >= innerCount) {
    PositionError error(target, basisOfCarrying, innerCount);
    Eigen::LevenbergMarquardt<PositionError> solver(error);
    Eigen::VectorXd x = gapsFromPositions(m_positions);
    solver.minimize(x);
    m_positions = positionsFromGaps(x);
  }
  const Eigen::MatrixXd values = leastSquaresValues(basisOfCarrying(m_positions), target);
  m_parameters.assign(6 * carrying.size(), 0.0);
  for (size_t i = 0; i < carrying.size(); ++i)
    for (int c = 0; c < 6; ++c)
      m_parameters[6 * i + static_cast<size_t>(c)] = values(static_cast<Eigen::Index>(i), c);
}

double MotionModel::fitError(const std::vector<Eigen::Matrix4d>& matrices) const {
  if (static_cast<int>(matrices.size()) != m_numFrames)
    throw std::invalid_argument("MotionModel::fitError: " + std::to_string(matrices.size()) + " poses for " +
                                std::to_string(m_numFrames) + " frames");
  const Eigen::MatrixXd difference = basis(m_positions) * valuesOfParameters(m_parameters) - poseValuesOf(matrices);
  return difference.squaredNorm();
}

}  // namespace Velkaron
