#pragma once

#include "sdk/core/Pose.h"
#include "sdk/reg/CostFunction.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/motion/SweepOptimization.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Velkaron::US::MotionTest {

/// Frames of the phantom sweeps: small, 1 mm pixels, centred on the pose.
constexpr int kPhantomFrameWidth = 32;
constexpr int kPhantomFrameHeight = 24;

/// A smooth intensity field that changes along every world axis, so that frames sense
/// in-plane and out-of-plane motion alike.
inline double recoveryPhantom(const Eigen::Vector3d& p) {
  return 128.0 + 55.0 * std::sin(0.21 * p.x() + 0.3) * std::cos(0.17 * p.y()) + 50.0 * std::sin(0.23 * p.z() + 0.07 * p.x());
}

inline Eigen::Vector3d phantomPixelToWorld(const Eigen::Matrix4d& pose, int x, int y) {
  const Eigen::Vector4d image(x - (kPhantomFrameWidth - 1) / 2.0, y - (kPhantomFrameHeight - 1) / 2.0, 0.0, 1.0);
  return (pose * image).head<3>();
}

/// A straight sweep along z at 1 mm per frame from `origin`, frames upright (their normal
/// along y). The phantom changes little along y at y = 0; an origin off that plane makes
/// motion out of the frames' plane show in their pixels at first order.
inline std::unique_ptr<UltrasoundSweep> straightPhantomSweep(int frames, const Eigen::Vector3d& origin = Eigen::Vector3d::Zero()) {
  Testing::SyntheticSweepSpec spec;
  spec.width = kPhantomFrameWidth;
  spec.height = kPhantomFrameHeight;
  spec.spacing = Eigen::Vector2d(1.0, 1.0);
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(Pose::eulerToMat(origin + Eigen::Vector3d(0, 0, 1.0 * i), Eigen::Vector3d(90, 0, 0)));
  return Testing::makeSyntheticSweep(std::move(spec));
}

/// Draws the phantom into every frame as seen from the given poses (one per frame).
inline void drawPhantomAtPoses(UltrasoundSweep& sweep, const std::vector<Eigen::Matrix4d>& poses) {
  for (int i = 0; i < sweep.size(); ++i) {
    unsigned char* pixels = sweep.typed(i)->pointer();
    const Eigen::Matrix4d& pose = poses[static_cast<size_t>(i)];
    for (int y = 0; y < kPhantomFrameHeight; ++y)
      for (int x = 0; x < kPhantomFrameWidth; ++x)
        pixels[y * kPhantomFrameWidth + x] = static_cast<unsigned char>(
            std::clamp(std::lround(recoveryPhantom(phantomPixelToWorld(pose, x, y))), 0L, 255L));
  }
}

inline std::vector<Eigen::Matrix4d> currentPoses(const UltrasoundSweep& sweep) {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < sweep.size(); ++i)
    poses.push_back(sweep.matrix(i));
  return poses;
}

/// Squared difference of the frames and the phantom at the sweep's current poses, with the
/// motion parameters applied as offsets from the reference. Over every frame, or over the
/// sweep's selected frames only (the piece an optimiser works on).
class PhantomDifferenceCost : public CostFunction {
public:
  PhantomDifferenceCost(UltrasoundSweep& sweep, SweepOptimization& state, bool selectedFramesOnly = false)
    : m_sweep(sweep), m_state(state), m_selectedFramesOnly(selectedFramesOnly) {}

  double evaluate(int n, const double* x, double*) override {
    m_state.applyMotionPars(n, x);
    double sum = 0.0;
    for (int i = 0; i < m_sweep.size(); ++i) {
      if (m_selectedFramesOnly && !m_sweep.selection().isSelected(i))
        continue;
      const unsigned char* pixels = m_sweep.typed(i)->pointer();
      const Eigen::Matrix4d pose = m_sweep.matrix(i);
      for (int y = 0; y < kPhantomFrameHeight; ++y)
        for (int x0 = 0; x0 < kPhantomFrameWidth; ++x0)
          sum += std::pow(pixels[y * kPhantomFrameWidth + x0] - recoveryPhantom(phantomPixelToWorld(pose, x0, y)), 2);
    }
    return sum;
  }

private:
  UltrasoundSweep& m_sweep;
  SweepOptimization& m_state;
  bool m_selectedFramesOnly;
};

}  // namespace Velkaron::US::MotionTest
