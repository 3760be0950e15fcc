#pragma once

#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Six motion parameters for every frame ("EveryFrame"); the parameter interface reaches those
/// of one frame, the focus.
///
/// The stored list holds 6 n values (frame i at 6 i .. 6 i + 5: translation and angles). In
/// coordinate mode 0 they are each frame's pose. In modes 1 and 2 they are a correction of the
/// pose given to the last `fitMatrices` (M_i): mode 1 in the frame's own coordinates
/// (M_i * E_i), mode 2 in a frame that follows the sweep's local travel (T_i E_i T_i^-1 M_i).
/// T_i: z along the travel over a window of averageInterval frames on each side of i, y along
/// the frames' mean image y axis made normal to z, origin at frame i. Where the window holds
/// fewer than three frames or the sweep does not travel over it, T_i falls back to M_i (the
/// frame's own coordinates). Configuration: the base's keys with all 6 n values.
class VELKARON_US_EXPORT EveryFrameModel : public MotionTrajectoryModel {
public:
  enum CoordinateMode : int { FramePose = 0, FrameCoordinates = 1, TrajectoryCoordinates = 2 };

  EveryFrameModel(int numFrames, int focus);
  ~EveryFrameModel() override;

  std::string name() const override { return "EveryFrame"; }
  int numberOfParameters() const override { return 6; }
  /// The six values of the focus frame.
  std::vector<double> parameters() const override;
  /// Copies `values` over the list from the focus frame's first entry on, never past its end.
  void setParameters(const std::vector<double>& values) override;
  /// Modes 1 and 2 without a fit for every frame: logs an error and returns no poses.
  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// Fits every frame to its pose and returns the identity; a list shorter than the frame
  /// count logs an error and changes nothing.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  /// Clamps to 0 .. numFrames - 1.
  void setFocus(int frame);
  int focus() const { return m_focus; }
  void setAverageInterval(int frames) { averageInterval = frames; }

  /// Writes the pose values of `matrix` into frame i (ignored outside the frames).
  void setMatrix(const Eigen::Matrix4d& matrix, int i);
  /// The pose of frame i's values; the identity outside the frames.
  Eigen::Matrix4d matrix(int i) const;

  /// The frame of frame i's correction in mode 2 (see the class comment).
  Eigen::Matrix4d trajectoryFrame(const std::vector<Eigen::Matrix4d>& matrices, int i) const;

  CoordinateMode coordinateMode = FramePose;
  /// Half width, in frames, of the window that gives the travel direction in mode 2.
  int averageInterval = 1;

private:
  int m_focus;
  std::vector<Eigen::Matrix4d> m_referenceFrames;
  std::vector<Eigen::Matrix4d> m_fittedMatrices;
};

}  // namespace Velkaron::US
