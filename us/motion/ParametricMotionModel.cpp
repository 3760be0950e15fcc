/*
 * Builds one pose per frame by multiplying a drift with smooth bends. One parameter list carries
 * both: the first six values go to a SimpleMotionModel, the rest to a MotionModel whose outer
 * control points stay at the identity. Fitting follows the same order, drift first and bends on
 * what remains, and returns the base pose that belongs in front of the motion. m_innerPositions
 * links fitting, configuration and evaluation; empty means even spacing.
 */
#include "us/motion/ParametricMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/reg/MotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <Eigen/LU>

#include <algorithm>
#include <functional>

namespace Velkaron::US {

ParametricMotionModel::ParametricMotionModel(int numFrames) : MotionTrajectoryModel(numFrames) {
  // Twelve zeros are six for the drift and six for the one control point the model starts with.
  setParameters(std::vector<double>(12, 0.0));
}

void ParametricMotionModel::configure(const Properties* p) {
  if (!p)
    return;
  MotionTrajectoryModel::configure(p);
  if (p->getParam("numCtrlPoints", m_numCtrlPoints))
    m_innerPositions.clear();
  std::vector<double> positions;
  p->getParam("ctrlPointPositions", positions);
  // Positions that do not ascend strictly inside (0, 1) cannot place the control points.
  const bool usable = static_cast<int>(positions.size()) == m_numCtrlPoints &&
                      std::is_sorted(positions.begin(), positions.end(), std::less_equal<>()) &&
                      (positions.empty() || (positions.front() > 0.0 && positions.back() < 1.0));
  // With two control points, {0.3, 0.7} is taken, while {0.3, 0.3}, {0.0, 0.5} or a single value
  // leaves the positions as they are.
  if (usable && !positions.empty())
    m_innerPositions = positions;
}

void ParametricMotionModel::configuration(Properties* p) const {
  if (!p)
    return;
  MotionTrajectoryModel::configuration(p);
  p->setParam("numCtrlPoints", m_numCtrlPoints);
  if (!m_innerPositions.empty())
    p->setParam("ctrlPointPositions", m_innerPositions);
}

void ParametricMotionModel::setNumberOfControlPoints(int n, bool optimize) {
  m_numCtrlPoints = std::max(0, n);
  m_optimizeControlPoints = optimize;
  m_innerPositions.clear();
  // Resizing keeps the drift and the leading bends: going from one to two control points turns 12
  // values into 18, the last six being 0.
  parameterList().resize(6 * static_cast<size_t>(m_numCtrlPoints) + 6, 0.0);
}

std::vector<double> ParametricMotionModel::allPositions() const {
  std::vector<double> positions{0.0};
  positions.insert(positions.end(), m_innerPositions.begin(), m_innerPositions.end());
  positions.push_back(1.0);
  return positions;
}

namespace {

// The bends' model: numCtrlPoints + 2 control points, the outer two fixed at the identity.
void shapeBendModel(MotionModel& bends, int numCtrlPoints) {
  bends.numberOfControlPoints = numCtrlPoints + 2;
  bends.firstPointHasParameters = false;
  bends.lastPointHasParameters = false;
}

}  // namespace

std::vector<Eigen::Matrix4d> ParametricMotionModel::defineMotion() const {
  SimpleMotionModel drift(numFrames());  // symmetric, six values
  const std::vector<double>& list = parameterList();
  drift.setParameters(std::vector<double>(list.begin(), list.begin() + std::min<size_t>(6, list.size())));
  std::vector<Eigen::Matrix4d> motion = drift.defineMotion();
  MotionModel bends(numFrames());
  shapeBendModel(bends, m_numCtrlPoints);
  if (!m_innerPositions.empty())
    bends.setControlPointPositions(allPositions());
  // A list of six or fewer values gives a count of 0 or less, and then no pointer past the drift
  // values is formed.
  const int bendCount = static_cast<int>(list.size()) - 6;
  const std::vector<Eigen::Matrix4d> bend = bends.applyParameters(bendCount, bendCount > 0 ? list.data() + 6 : nullptr);
  for (size_t i = 0; i < motion.size() && i < bend.size(); ++i)
    motion[i] = motion[i] * bend[i];
  return motion;
}

Eigen::Matrix4d ParametricMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) {
  if (matrices.empty()) {
    Log::error("SimpleMotionModel", "fitMatrices() was passed an empty vector!");
    return Eigen::Matrix4d::Zero();
  }
  if (static_cast<int>(matrices.size()) != numFrames()) {
    Log::logf(Log::Error, "ParametricMotionModel", "fitMatrices() needs one matrix per frame: {} given for {} frames",
              matrices.size(), numFrames());
    return Eigen::Matrix4d::Identity();
  }
  if (matrices.size() == 1)
    Log::warning("SimpleMotionModel", "a single matrix was passed to fitMatrices(): the resulting motion will be null");
  SimpleMotionModel drift(numFrames());  // symmetric, six values
  const Eigen::Matrix4d base = drift.fitMatrices(matrices);
  const std::vector<double> driftValues = drift.parameters();
  if (parameterList().size() < 6)
    parameterList().resize(6, 0.0);
  std::copy_n(driftValues.begin(), 6, parameterList().begin());
  const std::vector<Eigen::Matrix4d> driftMotion = drift.defineMotion();
  const Eigen::Matrix4d baseInverse = base.inverse();
  // A given pose is base * drift * bend, so taking base and drift off from the left leaves the
  // bend. At the first and last frame the drift already meets the pose, which leaves the identity
  // there, as the fixed outer control points require.
  std::vector<Eigen::Matrix4d> residuals;
  residuals.reserve(matrices.size());
  for (size_t j = 0; j < matrices.size(); ++j)
    residuals.push_back(driftMotion[j].inverse() * baseInverse * matrices[j]);
  MotionModel bends(numFrames());
  shapeBendModel(bends, m_numCtrlPoints);
  bends.fit(residuals, m_optimizeControlPoints);
  const std::vector<double>& fitted = bends.parameters();
  std::vector<double>& list = parameterList();
  for (size_t k = 0; k < fitted.size() && 6 + k < list.size(); ++k)
    list[6 + k] = fitted[k];
  const std::vector<double>& positions = bends.controlPointPositions();
  // Without optimizing, the bends were fitted at even spacing, so older positions must go or
  // defineMotion() would place the same values elsewhere. Optimized positions lose their first and
  // last entry, which allPositions() puts back.
  m_innerPositions.clear();
  if (m_optimizeControlPoints)
    m_innerPositions.assign(positions.begin() + 1, positions.end() - 1);
  return base;
}

}  // namespace Velkaron::US
