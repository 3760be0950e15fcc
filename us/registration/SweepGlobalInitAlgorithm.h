#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/ReportsRegistration.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Velkaron {
class LinkPose;
class PenaltyConsumer;
class PointDistanceReg;
class PointsOnImage;
class RegistrationFromPredictionMapAlgorithm;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class ProbeDeformationAlgorithm;
class UltrasoundSweep;

/// Places a tracked sweep roughly against a CT or MR volume before a fine image registration,
/// and judges poses by five anatomy-based penalty terms.
///
/// compute() runs the chosen steps in order: a learned keypoint registration
/// ("useKeypoints", then nothing else), a probe deformation fitted to the skin
/// ("useSkinSurface"), a slice-orientation estimation ("useSliceOrientation") and a
/// registration of the compounded sweep to the volume through prediction maps ("usePredMap",
/// once). The keypoint and slice-orientation algorithms come from other plug-ins ("Keypoint-based
/// Registration", "US.SliceOrientationEstimation"); where they are missing the step fails with
/// status 1 and a warning. With "usIsMoving" off, the pose change the prediction maps find moves
/// the volume instead of the sweep.
///
/// A third input, a UBYTE label map or a float distance map of an anatomy, makes points marked on
/// the sweep (the point set "SweepGlobalInit") count by their distance to that anatomy's surface.
///
/// As an ErrorFunction the errors are, by Penalty: the landmark distance (mm), the beam angle
/// (degrees between the image's y axis and the world's), the probe's skin distance and skin
/// angle (from a probe deformation), the prediction-map cost; a disabled or unavailable term is 0.
/// Registrations attach it as their penalty through setRegistrationAlgorithm (PenaltyConsumer).
/// Messages go to the category "US.SweepGlobalInitAlgorithm".
class VELKARON_US_EXPORT SweepGlobalInitAlgorithm : public Algorithm,
                                                 public ErrorFunction,
                                                 public ReportsRegistration {
public:
  static constexpr const char* logCategory = "US.SweepGlobalInitAlgorithm";
  static constexpr const char* keypointsId = "Keypoint-based Registration";
  static constexpr const char* sliceOrientationId = "US.SliceOrientationEstimation";
  static constexpr const char* sweepPointsName = "SweepGlobalInit";
  /// What to set where no step is switched on.
  static constexpr const char* kNoStepHint =
      "--set usePredMap=1 registers the compounded sweep to the volume through prediction maps (useSkinSurface=1 "
      "adds the skin surface, which holds that registration to the skin: alone it fits nothing and moves nothing; "
      "docs/cli.md)";

  enum Penalty : int {
    LandmarkDistance = 0,
    BeamAngle = 1,
    SkinDistance = 2,
    SkinAngle = 3,
    PredictionMap = 4,
  };
  static constexpr int penaltyCount = 5;

  /// Two or three inputs: a sweep, a CT (else MR, else ultrasound; with two inputs any) volume,
  /// and with three a UBYTE label map or a float map without modality.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Throws the sweep's std::runtime_error when it has neither frames nor a frame geometry.
  SweepGlobalInitAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, SharedImageSet* third);
  ~SweepGlobalInitAlgorithm() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The blocks of the steps other plug-ins provide.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  /// The distance map computed from a label map, then the probe deformation's outputs, then the
  /// prediction-map registration's maps.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  std::string inputsChanged() const override;
  /// With no step switched on (and no label map, whose distance map a run hands out) a run
  /// has nothing to do: it would move nothing and hand out nothing.
  std::string nothingToDo() const override;

  void evaluateError(std::vector<double>& errors) override;
  double penalize(double value, const std::vector<double>& errors) override;
  /// The errors of the attached registration's latest evaluation, else freshly evaluated ones.
  std::vector<double> computeErrors();
  std::vector<double> lastErrors() const { return m_lastErrors; }

  bool penaltyAvailable(Penalty p) const;
  bool penaltyEnabled(Penalty p) const;
  void setPenaltyEnabled(Penalty p, bool on);
  double penaltyRange(Penalty p) const;
  void setPenaltyRange(Penalty p, double range);

  /// Makes this object the penalty of `registration` when that takes one (PenaltyConsumer);
  /// other algorithms are only remembered; null detaches.
  void setRegistrationAlgorithm(Algorithm* registration);
  Algorithm* registrationAlgorithm() const { return m_registration; }
  /// Lends a probe deformation for the skin penalties (null forgets it); never deleted here.
  void setProbeDeformationAlgorithm(ProbeDeformationAlgorithm* algorithm);
  ProbeDeformationAlgorithm* probeDeformationAlgorithm() const { return m_probeDeformation; }
  /// Hands the probe deformation the skin-surface step created to the caller (null when none).
  std::unique_ptr<ProbeDeformationAlgorithm> transferProbeDeformationAlgorithm();
  /// The source of the landmark distance when no distance map is given: the registration's
  /// point correspondences' combined landmark error (empty: none).
  void setLandmarkSource(std::function<double()> landmarkError) { m_landmarkSource = std::move(landmarkError); }

  /// The range the prediction-map penalty takes after a run that ended at `cost`: the cost plus
  /// the cost clamped to 1..10.
  static double predictionMapRange(double cost);

  bool hasKeypointsRegistration() const;
  bool hasSliceOrientationEstimation() const;
  bool isAbdominalFusion() const;

  UltrasoundSweep& sweep() const { return m_sweep; }
  SharedImageSet& volume() const { return m_volume; }
  SharedImageSet* thirdImageSet() const { return m_third; }
  /// The points marked on the sweep (only with a third input).
  PointsOnImage* sweepPoints() const { return m_sweepPoints; }
  RegistrationFromPredictionMapAlgorithm* predictionMapRegistration() const { return m_predictionMap.get(); }

  Parameter<bool> usIsMoving{"usIsMoving", true, this};
  Parameter<bool> useSkinSurface{"useSkinSurface", false, this};
  Parameter<bool> usePredMap{"usePredMap", false, this};
  Parameter<bool> useKeypoints{"useKeypoints", false, this};
  Parameter<bool> usePredMapTranslationOnly{"usePredMapTranslationOnly", false, this};
  Parameter<bool> useSliceOrientation{"useSliceOrientation", false, this};

private:
  /// The steps of compute(), which reports what they did.
  void computeSteps();
  bool validPenalty(int p) const { return p >= 0 && p < penaltyCount; }
  bool prepareLandmarkMap();
  void keepSweepPlaced(const Eigen::Matrix4d& sweepFromWorld);
  bool runOutsideStep(std::unique_ptr<Algorithm>& algorithm, const char* id, bool configureRunComplete,
                      const char* missingMessage);
  bool runSkinSurfaceStep();
  /// Whether the skin surface is the only step on: it prepares the skin penalties and moves nothing.
  bool skinSurfaceAlone() const;
  /// Whether any step is switched on.
  bool anyStep() const;
  bool runPredictionMapStep(SharedImageSet* ultrasound);
  void keepPredictionMapStartIfBetter(SharedImageSet& ultrasound);
  SharedImageSet* compoundedSweep();
  void announceSweepMoved();
  double landmarkError();

  UltrasoundSweep& m_sweep;
  SharedImageSet& m_volume;
  SharedImageSet* m_third;
  std::unique_ptr<SharedImageSet> m_distanceMap;
  std::unique_ptr<PointDistanceReg> m_pointDistance;
  SharedImageSet* m_predictionMapUltrasound = nullptr;
  std::unique_ptr<SharedImageSet> m_compoundedSweep;
  std::unique_ptr<LinkPose> m_compoundedSweepLink;
  std::unique_ptr<RegistrationFromPredictionMapAlgorithm> m_predictionMap;
  /// The prediction-map cost (with the penalties) where this run's search started and where it
  /// left the data, and whether the search ended worse, so that the start was kept.
  std::optional<double> m_predictionMapStartCost, m_predictionMapEndCost;
  bool m_predictionMapKeptStart = false;
  std::unique_ptr<Algorithm> m_sliceOrientation;
  std::unique_ptr<Algorithm> m_keypoints;
  PointsOnImage* m_sweepPoints = nullptr;  // lives in the sweep's PointsStorageComponent
  std::unique_ptr<ProbeDeformationAlgorithm> m_createdProbeDeformation;
  ProbeDeformationAlgorithm* m_probeDeformation = nullptr;
  Algorithm* m_registration = nullptr;
  PenaltyConsumer* m_consumer = nullptr;
  std::function<double()> m_landmarkSource;
  bool m_predictionMapRunning = false;
  std::vector<double> m_pendingErrors;
  std::vector<double> m_lastErrors;
  std::vector<double> m_ranges{10, 45, 30, 50, 10};
  std::bitset<penaltyCount> m_enabled;
};

}  // namespace Velkaron::US
