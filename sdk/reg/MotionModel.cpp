#include "sdk/reg/MotionModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/SingularValueDecomposition.h"
#include "sdk/lib/LevenbergMarquardt.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

// The interpolating B-splines are written out here (a few lines) rather than taken from
// Eigen's unsupported Splines and Levenberg-Marquardt modules, whose templates made this the
// costliest unit of the library to compile; the least-squares solves use the SVD compiled in
// the core library.

// Clamped knots over [0, 1] for interpolation at `positions` (ascending, from 0 to 1): degree
// + 1 zeros, the means of `degree` consecutive inner positions, degree + 1 ones.
std::vector<double> averagedKnots(const std::vector<double>& positions, int degree) {
  const int count = static_cast<int>(positions.size());
  std::vector<double> knots(static_cast<size_t>(count + degree + 1), 0.0);
  for (int j = 1; j < count - degree; ++j) {
    double sum = 0.0;
    for (int i = j; i < j + degree; ++i)
      sum += positions[static_cast<size_t>(i)];
    knots[static_cast<size_t>(j + degree)] = sum / degree;
  }
  std::fill(knots.end() - degree - 1, knots.end(), 1.0);
  return knots;
}

// Index of the knot interval that holds u: the last i with knots[i] <= u, kept inside the
// range where degree + 1 basis functions are defined (u = 1 falls into the last interval).
int knotSpan(double u, int degree, const std::vector<double>& knots) {
  if (u <= knots.front())
    return degree;
  const auto above = std::upper_bound(knots.begin() + degree - 1, knots.end() - degree - 1, u);
  return static_cast<int>(above - knots.begin()) - 1;
}

// The degree + 1 basis functions that are non-zero at u, for control points span - degree to
// span (Cox-de Boor recursion, as in Piegl and Tiller's "The NURBS Book", A2.2).
std::vector<double> basisFunctions(double u, int degree, int span, const std::vector<double>& knots) {
  std::vector<double> left(static_cast<size_t>(degree + 1), 0.0), right(static_cast<size_t>(degree + 1), 0.0);
  std::vector<double> basis(static_cast<size_t>(degree + 1), 0.0);
  basis[0] = 1.0;
  for (int j = 1; j <= degree; ++j) {
    left[static_cast<size_t>(j)] = u - knots[static_cast<size_t>(span + 1 - j)];
    right[static_cast<size_t>(j)] = knots[static_cast<size_t>(span + j)] - u;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const size_t at = static_cast<size_t>(r), up = static_cast<size_t>(r + 1), down = static_cast<size_t>(j - r);
      const double term = basis[at] / (right[up] + left[down]);
      basis[at] = saved + right[up] * term;
      saved = left[down] * term;
    }
    basis[static_cast<size_t>(j)] = saved;
  }
  return basis;
}

// Row of basis-function values at u (one column per control point).
Eigen::RowVectorXd basisRow(double u, int degree, const std::vector<double>& knots, Eigen::Index controlCount) {
  Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(controlCount);
  const int span = knotSpan(u, degree, knots);
  const std::vector<double> basis = basisFunctions(u, degree, span, knots);
  for (int r = 0; r <= degree; ++r)
    row[span - degree + r] = basis[static_cast<size_t>(r)];
  return row;
}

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
  return Math::singularValueDecomposition(basisOfCarrying).solve(target);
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
  const int degree = static_cast<int>(std::min<Eigen::Index>(3, count - 1));
  const std::vector<double> knots = averagedKnots(positions, degree);
  // Collocation: the spline with control values c takes the values A c at the positions; the
  // first and the last control value are the end values of a clamped spline.
  Eigen::MatrixXd collocation = Eigen::MatrixXd::Zero(count, count);
  collocation(0, 0) = 1.0;
  collocation(count - 1, count - 1) = 1.0;
  for (Eigen::Index i = 1; i + 1 < count; ++i)
    collocation.row(i) = basisRow(positions[static_cast<size_t>(i)], degree, knots, count);
  // Column k: the control values of the spline through the unit value at point k.
  const Eigen::MatrixXd controlsOfUnits =
      Math::singularValueDecomposition(collocation).solve(Eigen::MatrixXd::Identity(count, count));
  Eigen::MatrixXd atFrames(m_numFrames, count);
  for (int j = 0; j < m_numFrames; ++j)
    atFrames.row(j) = basisRow(framePosition(j, m_numFrames), degree, knots, count);
  weights = atFrames * controlsOfUnits;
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

// Remaining error of the least-squares fit as a function of the inner positions' variables
// (see positionsFromGaps), one residual per frame and pose value.
using BasisOfPositions = std::function<Eigen::MatrixXd(const std::vector<double>&)>;
void positionResidual(const Eigen::VectorXd& x, const Eigen::MatrixXd& target, const BasisOfPositions& basisOfCarrying,
                      Eigen::VectorXd& residual) {
  const Eigen::MatrixXd b = basisOfCarrying(positionsFromGaps(x));
  const Eigen::MatrixXd difference = b * leastSquaresValues(b, target) - target;
  residual = Eigen::Map<const Eigen::VectorXd>(difference.data(), difference.size());
}

// Central differences with a fixed step: the variables are logarithms of gap ratios, near 0
// at even spacing, where a step relative to the value would vanish.
void positionJacobian(const Eigen::VectorXd& x, const Eigen::MatrixXd& target, const BasisOfPositions& basisOfCarrying,
                      Eigen::MatrixXd& jacobian) {
  constexpr double step = 1e-6;
  jacobian.resize(target.size(), x.size());
  Eigen::VectorXd moved = x, above, below;
  for (Eigen::Index j = 0; j < x.size(); ++j) {
    moved[j] = x[j] + step;
    positionResidual(moved, target, basisOfCarrying, above);
    moved[j] = x[j] - step;
    positionResidual(moved, target, basisOfCarrying, below);
    moved[j] = x[j];
    jacobian.col(j) = (above - below) / (2 * step);
  }
}

// Moves the inner positions to lower the remaining error; keeps them where no lower error
// was found (the solver may end on a step that did not improve).
std::vector<double> optimizedPositions(const std::vector<double>& positions, const Eigen::MatrixXd& target,
                                       const BasisOfPositions& basisOfCarrying) {
  const Eigen::VectorXd start = gapsFromPositions(positions);
  LevenbergMarquardt solver;
  if (!solver.init(static_cast<int>(start.size()), static_cast<int>(target.size())))
    return positions;
  auto residual = [&](const Eigen::VectorXd& x, const LevenbergMarquardt::Points&, Eigen::VectorXd& eps) {
    positionResidual(x, target, basisOfCarrying, eps);
  };
  auto jacobian = [&](const Eigen::VectorXd& x, const LevenbergMarquardt::Points&, Eigen::MatrixXd& jac) {
    positionJacobian(x, target, basisOfCarrying, jac);
  };
  Eigen::VectorXd x = start;
  Eigen::VectorXd before;
  residual(start, {}, before);
  constexpr int maxIterations = 100;
  const double changeTolerance = 1e-10 * (1.0 + before.norm());
  solver.run(x, {}, residual, jacobian, maxIterations, changeTolerance, 0.0);
  const bool lower = std::isfinite(solver.residualNorm()) && solver.residualNorm() < before.norm();
  return lower ? positionsFromGaps(x) : positions;
}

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
    m_positions = optimizedPositions(m_positions, target, basisOfCarrying);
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
