/*
 * Turns one rigid motion into a pose per frame by scaling its parameter values with a weight taken
 * from the frame's gating phase. defineMotion takes the full-strength values from motionValues,
 * asks phaseWeight for each frame's weight and builds a matrix from the scaled values. The gating
 * data is borrowed, so it must outlive its use here.
 */
#include "us/motion/GatingMotionModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"

#include <cmath>

namespace Velkaron::US {

GatingMotionModel::GatingMotionModel(int numFrames, const GatingMetadata* gatingData)
  : SimpleMotionModel(numFrames), m_gatingData(gatingData) {}

void GatingMotionModel::configure(const Properties* p) {
  if (!p)
    return;
  SimpleMotionModel::configure(p);
  p->getParam("gatingConfig", m_gatingConfig);
}

void GatingMotionModel::configuration(Properties* p) const {
  if (!p)
    return;
  SimpleMotionModel::configuration(p);
  p->setParam("gatingConfig", m_gatingConfig);
}

double GatingMotionModel::phaseWeight(double phase, const Eigen::Vector3d& config) {
  const double rising = config[0], falling = config[1], peak = config[2];
  double l = phase - peak;
  if (l > 1.0)
    l -= 1.0;
  else if (l < 0.0)
    l += 1.0;
  double w = 0.0;
  if (l > 1.0 - rising)
    w = (l - (1.0 - rising)) / rising;
  else if (l < falling)
    w = 1.0 - l / falling;
  return std::isnan(w) || w <= 0.0 ? 0.0 : w;
}

// The motion at full weight: all parameters, the two-value form as the simple model reads it.
std::vector<double> GatingMotionModel::motionValues() const {
  if (motionType() == SimpleMotionType::ShiftRotation)
    return {0.0, 0.0, parameterOrZero(0), parameterOrZero(1), 0.0, 0.0};
  std::vector<double> values = parameterList();
  values.resize(std::max<size_t>(values.size(), 6), 0.0);
  return values;
}

std::vector<Eigen::Matrix4d> GatingMotionModel::defineMotion() const {
  std::vector<Eigen::Matrix4d> motion(static_cast<size_t>(std::max(0, numFrames())), Eigen::Matrix4d::Identity());
  if (!m_gatingData || !m_gatingData->hasPhase(numFrames()))
    return motion;
  const std::vector<double> full = motionValues();
  Eigen::Vector3d config = m_gatingConfig;
  // A list of seven values replaces only c0; a value of 2.8 there gives 0.28.
  for (size_t i = 6; i < 9 && i < full.size(); ++i)
    config[static_cast<Eigen::Index>(i - 6)] = 0.1 * full[i];
  for (int i = 0; i < numFrames(); ++i) {
    const double w = phaseWeight(m_gatingData->phase(i), config);
    if (w <= 0.0)
      continue;
    std::vector<double> weighted = full;
    for (double& value : weighted)
      value *= w;
    // Below twelve values, entries 6 and up are cut off, leaving the six pose values.
    weighted.resize(weighted.size() >= 12 ? weighted.size() : 6);
    motion[static_cast<size_t>(i)] =
        weighted.size() >= 12 ? Pose::affineToMat(weighted, false) : Pose::eulerToMat(weighted);
  }
  return motion;
}

Eigen::Matrix4d GatingMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>&) {
  return Eigen::Matrix4d::Identity();
}

}  // namespace Velkaron::US
