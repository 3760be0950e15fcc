#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/ReportsRegistration.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class PenaltyConsumer;
class PointCorrespondences;
class PointsOnImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class SweepMotion;
class UltrasoundSweep;

/// Landmark pairs between the frames of a sweep and a volume (CT, MR or any other), in three
/// roles:
/// - compute() registers the sweep rigidly to the volume by the selected pairs (the fit maps the
///   sweep's landmarks onto the volume's), or, without a selected pair, places the sweep at a
///   default centre of the volume: (-65, 0, 35) in the volume's image millimetres for an
///   abdominal fusion (isAbdominalFusion), else the volume's centre of mass. With "usIsMoving"
///   off the volume takes the inverse change and the sweep keeps its pose.
/// - As an ErrorFunction it is a landmark penalty: one error, the combined landmark distance,
///   judged against the default landmark range. setRegistrationAlgorithm() attaches it to a
///   registration that takes penalties (PenaltyConsumer).
/// - For panels it reports per-landmark errors against ranges, the residual and collinearity of
///   the pairs (pointCorrResidual), and seeds a two-parameter sweep motion (computeSweepMotion).
///
/// The two point sets live in the data's PointsStorageComponent under one name (empty name:
/// "SweepInit3D" when the sweep already has such a set, else "SweepPointCorr") and stay there
/// when the algorithm goes. Keys: "usIsMoving", "pointCorrespondences" (sub-blocks "usPoints" and
/// "volumePoints", the point sets' own configurations); older files' flat keys "sweepCoords",
/// "sweepFrames" and "volumePoints" are read when "pointCorrespondences" is absent. compute()
/// always succeeds. Messages go to the category "US.SweepPointCorrAlgorithm".
class VELKARON_US_EXPORT SweepPointCorrAlgorithm : public Algorithm,
                                                public ErrorFunction,
                                                public ReportsRegistration {
public:
  static constexpr const char* logCategory = "US.SweepPointCorrAlgorithm";

  /// Exactly two inputs: an ultrasound sweep and a volume (CT, else MR, else ultrasound, else
  /// any volume).
  static bool createCompatible(const DataList& data, Algorithm** out);

  SweepPointCorrAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, const std::string& name);
  /// Leaves no registration with this object as its penalty.
  ~SweepPointCorrAlgorithm() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  std::string inputsChanged() const override;

  // -- the penalty ---------------------------------------------------------------------------
  void evaluateError(std::vector<double>& errors) override;
  double penalize(double value, const std::vector<double>& errors) override;
  /// The last errors while attached to a registration, else freshly evaluated ones.
  std::vector<double> computeErrors();
  std::vector<double> lastErrors() const { return m_lastErrors; }
  /// Distance of landmark `index` (-1: all landmarks combined); `exceeds` tells whether it
  /// exceeds its range.
  double landmarkError(int index, bool* exceeds = nullptr) const;
  void setPerLandmarkRange(int index, double range);
  double perLandmarkRange(int index) const;
  void clearPerLandmarkRanges() { m_perLandmarkRanges.clear(); }
  double defaultLandmarkRange() const { return m_defaultLandmarkRange; }
  void setDefaultLandmarkRange(double range) { m_defaultLandmarkRange = range; }

  /// Makes this object the penalty of `algorithm` when it takes penalties (null: none); a
  /// registration it was the penalty of before is left without it.
  void setRegistrationAlgorithm(Algorithm* algorithm);
  /// The registration this object is attached to, or null (also once that registration is gone
  /// or has taken another penalty).
  Algorithm* registrationAlgorithm() const;

  /// Orientation for placing the sweep: with `use`, the volume is turned by `matrix` about the
  /// centre before the sweep is placed.
  void setViewMatrix(bool use, const Eigen::Matrix4d& matrix);

  /// Seeds a two-parameter motion (all zero) from the landmarks: parameter 0 becomes the
  /// out-of-plane travel the landmarks imply over the sweep. False, changing nothing, when the
  /// motion is null, adds its motion, has other parameters, when fewer than two pairs exist, when
  /// the landmarks lie on one frame, or when the landmarks' in-plane distance exceeds their 3D
  /// distance (no real travel fits them).
  bool computeSweepMotion(SweepMotion* motion);

  /// The residual (mean distance after the rigid fit of the selected pairs, mm) and the
  /// collinearity of the selected sweep landmarks: 0 (on one line) to 100, 0 also for fewer than
  /// two landmarks or landmarks on one spot.
  static void pointCorrResidual(const PointCorrespondences& correspondences, double& residual, int& collinearity);

  UltrasoundSweep& sweep() const { return m_sweep; }
  SharedImageSet& volume() const { return m_volume; }
  PointsOnImage& sweepPoints() const { return *m_sweepPoints; }
  PointsOnImage& volumePoints() const { return *m_volumePoints; }
  PointCorrespondences& correspondences() const { return *m_correspondences; }

  /// true: compute() moves the sweep; false: the volume takes the inverse change.
  Parameter<bool> usIsMoving{"usIsMoving", true, this};

private:
  void nameUnnamedCorrespondences(bool all);
  void configureFlatKeys(const Properties& p);
  /// Places the sweep's focus frame at `centre` (the volume's image millimetres).
  void placeSweepAt(const Eigen::Vector3d& centre);
  /// Undoes the sweep's move since `framePoseBefore`, carrying the volume along instead.
  void moveVolumeInstead(const Eigen::Matrix4d& framePoseBefore);

  UltrasoundSweep& m_sweep;
  SharedImageSet& m_volume;
  PointsOnImage* m_sweepPoints = nullptr;
  PointsOnImage* m_volumePoints = nullptr;
  std::unique_ptr<PointCorrespondences> m_correspondences;
  Algorithm* m_registration = nullptr;
  // m_registration as a consumer of penalties; only compared with ErrorFunction::consumers(),
  // never dereferenced unless listed there, since the registration may be gone.
  PenaltyConsumer* m_consumer = nullptr;
  std::vector<double> m_pendingErrors;
  std::vector<double> m_lastErrors;
  double m_defaultLandmarkRange = 10.0;
  std::vector<double> m_perLandmarkRanges;
  Eigen::Matrix4d m_viewMatrix = Eigen::Matrix4d::Identity();
  bool m_useViewMatrix = false;
  /// Why the stored point lists were refused (compute() then fails and moves nothing), or empty.
  std::string m_refusal;
};

}  // namespace Velkaron::US
