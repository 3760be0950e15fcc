#pragma once

#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Form of the simple motion's parameters.
enum class SimpleMotionType : int {
  /// Two values: a shift along z and a rotation about x (degrees).
  ShiftRotation = 0,
  /// Six values: translation x, y, z and the Euler angles of `Pose`.
  SixParameters = 1,
};

/// One rigid motion spread linearly over the frames of a sweep ("SimpleMotion").
///
/// The parameters give the full motion: six values (translation, angles) or two (shift along
/// z, rotation about x); `setParameters` picks the form from the count. With
/// distributeSymmetrically (default) the frames run from minus half to plus half of the motion,
/// centred on the middle of the sweep; otherwise from the identity at the first frame to the
/// full motion at the last. Configuration: "parameters", "relShift", "distributeSymmetrically".
class VELKARON_US_EXPORT SimpleMotionModel : public MotionTrajectoryModel {
public:
  explicit SimpleMotionModel(int numFrames);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  std::string name() const override { return "SimpleMotion"; }

  /// Accepts 2 values (type 0) or at least 6 (type 1, all stored); any other count is refused
  /// with a warning and changes nothing.
  void setParameters(const std::vector<double>& values) override;
  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// Sets the six parameters to the motion from the first to the last pose and returns the
  /// base pose: `defineMotion()[i] * base` gives back the first and the last pose. An empty
  /// list logs an error and returns the zero matrix.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  SimpleMotionType motionType() const { return m_motionType; }
  /// Switches the form, converting the parameters: to six values (0, 0, p0, p1, 0, 0), to two (p2, p3).
  void setMotionType(SimpleMotionType type);
  double shift() const;
  double rotation() const;

  bool distributeSymmetrically() const { return m_distributeSymmetrically; }
  void setDistributeSymmetrically(bool symmetric) { m_distributeSymmetrically = symmetric; }

protected:
  /// Entry i of the parameter list, 0 where the list is shorter (a list that `setParameters`
  /// refused while configuring may be shorter than the form reads).
  double parameterOrZero(size_t i) const;

private:
  SimpleMotionType m_motionType = SimpleMotionType::SixParameters;
  bool m_distributeSymmetrically = true;
};

}  // namespace Velkaron::US
