#pragma once

#include "us/motion/SimpleMotionModel.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron {
class GatingMetadata;
}

namespace Velkaron::US {

/// A rigid motion that acts around one phase of a heart or breathing cycle ("GatingMotion").
///
/// Each frame gets the parameters' motion times a weight from its gating phase: 1 at the peak
/// phase c2, falling linearly to 0 over the c1 of a cycle after it and rising linearly from 0
/// over the c0 of a cycle before it; other frames keep the identity. gatingConfig = (c0, c1,
/// c2), default (0.28, 0.12, 0.0). Parameters 6 to 8, when present, times 0.1 replace c0 to c2
/// for the motion; twelve or more weighted values are read by `Pose::affineToMat`, fewer as
/// six pose values. The two-value form moves like the simple model's: (0, 0, p0, p1, 0, 0).
/// Without gating data, or without a phase for every frame, every frame is the identity.
/// Configuration: the simple model's keys and "gatingConfig".
class VELKARON_US_EXPORT GatingMotionModel : public SimpleMotionModel {
public:
  /// `gatingData` is not owned and may be null.
  GatingMotionModel(int numFrames, const GatingMetadata* gatingData);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  std::string name() const override { return "GatingMotion"; }

  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// The gating motion is not fitted: returns the identity and leaves the parameters.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  void setGatingData(const GatingMetadata* gatingData) { m_gatingData = gatingData; }
  const Eigen::Vector3d& gatingConfig() const { return m_gatingConfig; }
  void setGatingConfig(const Eigen::Vector3d& config) { m_gatingConfig = config; }

  /// Weight of the motion at a phase, for ramps (c0, c1) and peak c2; 0 outside the ramps.
  static double phaseWeight(double phase, const Eigen::Vector3d& config);

private:
  std::vector<double> motionValues() const;

  const GatingMetadata* m_gatingData = nullptr;
  Eigen::Vector3d m_gatingConfig{0.28, 0.12, 0.0};
};

}  // namespace Velkaron::US
