/*
 * Holds what the motion kinds share: the parameter list, the relative shift, their configuration,
 * the interpolation between two poses and the catalogue that creates a kind by name. A kind
 * supplies defineMotion and fitMatrices and may override how the list is exposed. rigidMotion
 * depends only on the frame count, the relative shift and its arguments, not on the parameters.
 */
#include "us/motion/MotionTrajectoryModel.h"

#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <Eigen/LU>

namespace Velkaron::US {

MotionTrajectoryModel::MotionTrajectoryModel(int numFrames) : m_numFrames(numFrames) {}

MotionTrajectoryModel::~MotionTrajectoryModel() = default;

void MotionTrajectoryModel::configure(const Properties* p) {
  if (!p)
    return;
  Configurable::configure(p);
  p->getParam("parameters", m_parameters);
  p->getParam("relShift", m_relShift);
}

void MotionTrajectoryModel::configuration(Properties* p) const {
  if (!p)
    return;
  Configurable::configuration(p);
  p->setParam("parameters", m_parameters);
  // A shift within the tolerance leaves no key behind, so a model reading this configuration keeps
  // the shift it already has.
  if (!m_relShift.isIdentity(1e-6))
    p->setParam("relShift", m_relShift);
}

void MotionTrajectoryModel::declareConfigureOnly(Properties& declarations) const {
  declareKey<Eigen::Matrix4d>(declarations, "relShift",
                              "label: 'Relative shift', description: 'the pose the motion acts about, relative to "
                              "the frame (4x4, row by row); the identity when absent'");
}

int MotionTrajectoryModel::numberOfParameters() const { return static_cast<int>(m_parameters.size()); }

std::vector<double> MotionTrajectoryModel::parameters() const { return m_parameters; }

void MotionTrajectoryModel::setParameters(const std::vector<double>& values) {
  // A kind can pass its own parameterList() here, in which case there is nothing to copy.
  if (&values != &m_parameters)
    m_parameters = values;
}

std::vector<Eigen::Matrix4d> MotionTrajectoryModel::rigidMotion(const Eigen::Matrix4d& start, const Eigen::Matrix4d& end,
                                                                 int first, int last) const {
  const int n = m_numFrames;
  std::vector<Eigen::Matrix4d> motion(static_cast<size_t>(std::max(0, n)), Eigen::Matrix4d::Identity());
  if (n <= 0)
    return motion;
  // This must be resolved before the fill below, which uses last as its first index.
  if (last == -1)
    last = n - 1;
  for (int i = last; i < n; ++i)
    motion[static_cast<size_t>(i)] = end;
  // Runs after the end fill so that start wins where the ranges overlap. With 10 frames, first = 2
  // and last = 6, frames 0 and 1 hold start, 7 to 9 hold end, and 2 to 6 are then set at t = 0,
  // 0.25, 0.5, 0.75 and 1.
  for (int i = 0; i < first && i < n; ++i)
    motion[static_cast<size_t>(i)] = start;
  // The relative shift has to be invertible. It is taken off both ends here and put back after
  // interpolation, so it changes the path between the ends but not the end poses.
  const Eigen::Matrix4d shiftInverse = m_relShift.inverse();
  const Eigen::Matrix4d a = start * shiftInverse, b = end * shiftInverse;
  // A single frame (first = last) has no way to go: it holds the start pose.
  if (last == first) {
    motion[static_cast<size_t>(first)] = start;
    return motion;
  }
  // With last < first this loop does not run, and the filled poses stand.
  for (int i = 0; i <= last - first; ++i) {
    const double t = static_cast<double>(i) / (last - first);
    motion[static_cast<size_t>(first + i)] =
        Pose::interpolate(Pose::TransformationConvention::SecondToFirst, a, b, t, -1.0) * m_relShift;
  }
  return motion;
}

// A new kind has to be entered here before create can find it. EveryFrame starts with focus 0, and
// GatingMotion starts without gating data, so its frames stay at the identity until setGatingData
// supplies a phase for each.
const MotionModelCatalogue& MotionTrajectoryModel::supportedModels() {
  // A function-local static is initialised exactly once, also when the first calls race.
  static const MotionModelCatalogue catalogue = {
      {"SimpleMotion", [](int n) { return std::make_unique<SimpleMotionModel>(n); }},
      {"ParametricMotion", [](int n) { return std::make_unique<ParametricMotionModel>(n); }},
      {"EveryFrame", [](int n) { return std::make_unique<EveryFrameModel>(n, 0); }},
      {"PiecewiseMotion", [](int n) { return std::make_unique<PiecewiseMotionModel>(n); }},
      {"ComposedMotion", [](int n) { return std::make_unique<ComposedMotionModel>(n); }},
      {"KeyframeMotion", [](int n) { return std::make_unique<KeyframeMotionModel>(n); }},
      {"GatingMotion", [](int n) { return std::make_unique<GatingMotionModel>(n, nullptr); }},
  };
  return catalogue;
}

// The name must match an entry exactly, including case.
std::unique_ptr<MotionTrajectoryModel> MotionTrajectoryModel::create(const std::string& name, int numFrames) {
  for (const auto& [entryName, creator] : supportedModels())
    if (entryName == name)
      return creator(numFrames);
  return nullptr;
}

}  // namespace Velkaron::US
