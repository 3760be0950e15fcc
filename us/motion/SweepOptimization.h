#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {
class Data;
}

namespace Velkaron::US {

class SweepMotion;
class UltrasoundSweep;

/// The reference state of one sweep, and the application of optimiser parameters to it as
/// offsets from that reference.
///
/// An optimiser varies a flat parameter vector; every cost evaluation hands slices of it to
/// the apply* operations, which set the sweep's registration, tracking calibration, temporal
/// offset, image size, motion-model parameters and deformation parameters to the reference
/// value plus the parameters. Every evaluation starts from the same reference, so the cost
/// depends on the vector alone: applying the same parameters twice gives the same state, and
/// zero parameters give back the reference.
///
/// The reference is recorded at construction and again by defineReferenceState(), which is
/// to be called after setMotion() or after changing movingData. The one operation that does
/// not start from the reference is the probe-tip correction after a size change, which
/// starts from the current calibration: apply the calibration before the image size.
///
/// Base of the image-based calibration and the slice-to-volume registration, which read the
/// members to lay out their vectors. All messages go to the log at error level in category
/// "SweepOptimization".
class VELKARON_US_EXPORT SweepOptimization {
public:
  explicit SweepOptimization(UltrasoundSweep* sweep);
  /// Virtual so that a derived algorithm deleted through this base is destroyed whole.
  virtual ~SweepOptimization();
  SweepOptimization(const SweepOptimization&) = delete;
  SweepOptimization& operator=(const SweepOptimization&) = delete;

  /// Records the current state as the reference.
  void defineReferenceState();

  void setOptRelativeToProbeTip(bool relative) { optRelativeToProbeTipFlag = relative; }
  bool optRelativeToProbeTip() const { return optRelativeToProbeTipFlag; }
  /// Does not record the motion's parameters: call defineReferenceState() afterwards.
  void setMotion(SweepMotion* sweepMotion) { motionPtr = sweepMotion; }
  SweepMotion* motion() const { return motionPtr; }
  double motionPenalty() const { return 0.0; }

  /// p: translation x, y, z and Euler angles (may be null); q: scales x, y, z and shears
  /// (may be null). The change acts about the reference pose of the middle frame.
  bool applyRegistrationPars(const double* p, const double* q);
  /// Translation x, y, z and Euler angles added to the reference calibration (at the probe
  /// tip when optRelativeToProbeTip()).
  bool applyCalibrationPars(const double* p);
  bool applyTemporalOffsetPar(const double* p, double scale);
  /// Two values (x, y) added to the reference image size, times `scale`.
  bool applyImageSizePars(const double* p, double scale);
  bool applyMotionPars(int n, const double* p);
  bool applyDeformationPars(int n, const double* p);

  /// Corrects the calibration after the image size changed from `oldSize` so that the probe
  /// tip keeps its place.
  static void restorePositionOfProbeTipAfterSizeChange(UltrasoundSweep* sweep, const Eigen::Vector2d& oldSize);

  UltrasoundSweep* sweep;
  /// When set, the registration parameters move this data item instead of the sweep.
  Data* movingData = nullptr;
  Eigen::Matrix4d refRegistration = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d refCalibration = Eigen::Matrix4d::Identity();
  double refTemporalOffset = 0.0;
  double refSizeX = 0.0;
  double refSizeY = 0.0;
  std::vector<double> refMotionParameters;
  std::vector<double> refDeformationParameters;
  Eigen::Matrix4d refCenterFrameMatrix = Eigen::Matrix4d::Identity();
  bool referenceDefined = false;

private:
  /// Logs "No sweep is defined." and returns false without a sweep.
  bool checkSweep() const;
  /// The reference list with p added entry by entry, or nothing (logged) when it cannot be.
  static bool offsetList(const std::vector<double>& reference, int n, const double* p, bool available,
                         const char* missingMessage, const char* countMessage, std::vector<double>& out);

  SweepMotion* motionPtr = nullptr;
  bool optRelativeToProbeTipFlag = false;
};

}  // namespace Velkaron::US
