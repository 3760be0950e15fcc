#pragma once

#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

#include <map>

namespace Velkaron::US {

/// A motion through keyframes, frames with a fixed pose each ("KeyframeMotion").
///
/// Frames between two keyframes are interpolated (`Pose::interpolate`), frames before the
/// first and after the last hold that keyframe's pose. The six parameters (translation,
/// angles) are an extra offset of the focus keyframe, applied on its right; `applyFocus` makes
/// the offset part of the keyframe. The model cannot be fitted. Configuration: one "Keyframe"
/// block ("frame", "matrix") per keyframe, in frame order; nothing else.
class VELKARON_US_EXPORT KeyframeMotionModel : public MotionTrajectoryModel {
public:
  explicit KeyframeMotionModel(int numFrames);
  ~KeyframeMotionModel() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  std::string name() const override { return "KeyframeMotion"; }

  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// Not available for keyframes: logs a warning and returns the identity.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  void addKeyframe(int frame, const Eigen::Matrix4d& matrix);
  void removeKeyframe(int frame);
  bool isKeyframe(int frame) const;
  /// The stored pose, or the identity for a frame without keyframe.
  Eigen::Matrix4d keyframeMatrix(int frame) const;
  std::vector<int> keyframes() const;

  /// Moves the focus and clears the offset.
  void setFocus(int frame);
  int focus() const { return m_focus; }
  /// Folds the offset into the focus keyframe and clears it (nothing without a keyframe there).
  void applyFocus();

private:
  Eigen::Matrix4d effectiveMatrix(int frame, const Eigen::Matrix4d& stored) const;

  std::map<int, Eigen::Matrix4d> m_keyframes;
  int m_focus = -1;
};

}  // namespace Velkaron::US
