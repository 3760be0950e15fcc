#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/PointsOnImage.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <optional>

namespace Velkaron {
class TrackingSequence;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Calibrates the probe of one sweep from needle tips marked on its frames.
///
/// The sweep carries the probe's tracking (the stream in use) and a tracked needle (the first
/// other stream). Each marked tip gives a pair: its position in the image coordinates of its
/// frame, and the needle tip (the needle pose's origin) in the probe sensor's coordinates at
/// that frame. The rigid fit of the image points onto the sensor points is the calibration,
/// written into the main stream.
///
/// Configuration: the points as a "PointsOnImage" block; an older "Points" block of
/// parameters "Frame<index>" holding an image position is read too. Status 0 (calibrated), 1
/// (the marks lie on one line or one spot, so the rotation is open, or the fit leaves a mean
/// residual above "maxResidual" millimetres: marks that do not sit on the needle tip), 3 (fewer
/// than 4 usable marks); in every failure the calibration held before the run stays. A run
/// logs the calibration, its residual and how far it moved from the one before.
class VELKARON_US_EXPORT NeedleSweepCalibrationAlgorithm : public Algorithm {
public:
  /// Throws std::runtime_error "TrackingSequence is nullptr" without a needle stream or
  /// without a main stream.
  explicit NeedleSweepCalibrationAlgorithm(UltrasoundSweep& sweep);
  ~NeedleSweepCalibrationAlgorithm() override;

  /// Exactly one sweep with a second tracking stream.
  static bool createCompatible(const DataList& inputs, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The older block "Points"; the marks' block is read whole by the point set.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  std::string inputsChanged() const override;

  /// Mean distance (mm) between the marks and the needle tips under the current calibration;
  /// marks on frames without a needle pose do not count. 0 when nothing counts.
  double residualError() const;
  /// Restores the calibration the sweep had when the algorithm was made.
  void undo();
  /// The needle's pose in the image coordinates of the sweep's focus frame, if tracked there.
  std::optional<Eigen::Matrix4d> hasNeedle() const;
  /// The needle pose of frame f: by the frame's time when both sweep and needle stream use
  /// times, else the sample at index f; empty when there is none.
  std::optional<Eigen::Matrix4d> hasNeedleMatrixForFrame(int f) const;

  PointsOnImage& points() { return m_points; }
  const PointsOnImage& points() const { return m_points; }
  UltrasoundSweep& sweep() { return *m_sweep; }
  const UltrasoundSweep& sweep() const { return *m_sweep; }
  TrackingSequence& needleTracking() const { return *m_needle; }

  /// The largest mean residual (mm) a fit may leave and still be applied.
  Parameter<double> maxResidual{"maxResidual", 2.0, this};

private:
  /// The needle tip on frame f in the coordinates the frame's pose maps from (with the
  /// identity calibration: the probe sensor's), or empty without a needle pose.
  std::optional<Eigen::Vector3d> tipPosition(int f) const;
  /// Reads a "PointsOnImage" block; world positions follow from the frames' poses.
  void configurePoints(const Properties& block);
  /// Reads the older "Points" block.
  void configureLegacyPoints(const Properties& block);

  UltrasoundSweep* m_sweep;
  TrackingSequence* m_needle = nullptr;
  Eigen::Matrix4d m_savedCalibration = Eigen::Matrix4d::Identity();
  PointsOnImage m_points;
};

}  // namespace Velkaron::US
